#include "update-helper/control/phase_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace mirelo {

std::optional<std::string> readPhaseFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[kPhaseReadLimit + 1];
  while (text.size() <= kPhaseReadLimit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::optional<Phase> phaseIn(const std::string& path) {
  const std::optional<std::string> text = readPhaseFile(path);
  if (!text) return std::nullopt;
  return contract::valueOf(contract::kPhaseWords, *text).value_or(Phase::kOther);
}

}  // namespace mirelo
