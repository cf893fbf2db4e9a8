/*
 * Reads a session's phase file with fs::readAtMost, capped at kPhaseReadLimit bytes, and maps its
 * exact text to a Phase. readPhaseFile and phaseIn turn a std::system_error into nothing, while
 * presentPhaseIn gives nothing only for ENOENT and rethrows every other error.
 */
#include "update-helper/control/phase_file.h"

#include <cerrno>
#include <string_view>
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

namespace {

// Text not in kPhaseWords, such as "complete\n" or an empty file, is kOther.
Phase phaseNamed(std::string_view text) { return contract::valueOf(contract::kPhaseWords, text).value_or(Phase::kOther); }

}  // namespace

std::optional<Phase> phaseIn(const std::string& path) {
  const std::optional<std::string> text = readPhaseFile(path);
  if (!text) return std::nullopt;
  return phaseNamed(*text);
}

std::optional<Phase> presentPhaseIn(const std::string& path) {
  try {
    return phaseNamed(fs::readAtMost(path, kPhaseReadLimit, /*wouldBlockEnds=*/false));
  } catch (const std::system_error& error) {
    if (error.code().value() == ENOENT) return std::nullopt;
    throw;
  }
}

}  // namespace mirelo
