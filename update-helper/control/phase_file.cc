#include "update-helper/control/phase_file.h"

#include <system_error>

#include "platform/fs.h"

namespace mirelo {

std::optional<std::string> readPhaseFile(const std::string& path) {
  try {
    return fs::readAtMost(path, kPhaseReadLimit, /*wouldBlockEnds=*/false);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<Phase> phaseIn(const std::string& path) {
  const std::optional<std::string> text = readPhaseFile(path);
  if (!text) return std::nullopt;
  return contract::valueOf(contract::kPhaseWords, *text).value_or(Phase::kOther);
}

}  // namespace mirelo
