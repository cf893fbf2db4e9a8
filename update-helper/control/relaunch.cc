#include "update-helper/control/relaunch.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

#include "platform/own_executable.h"
#include "platform/process_session.h"
#include "update-helper/staging/child_processes.h"

namespace mirelo {
namespace {

// The relaunch tool, installed beside this program.
std::string openTool() { return (ownExecutableFolder() / "mirelo-open").string(); }

}  // namespace

std::optional<pid_t> relaunchedPid(const std::string& output) {
  constexpr std::string_view kPrefix = "pid ";
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      const std::string_view digits = line.substr(kPrefix.size());
      long long value = 0;
      const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error == std::errc() && at == digits.data() + digits.size() && !digits.empty() && digits[0] != '-' &&
          value > 1 && value <= std::numeric_limits<pid_t>::max()) {
        return static_cast<pid_t>(value);
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<pid_t> relaunchApplication(ChildProcesses& work, const std::filesystem::path& bundle,
                                         const std::vector<std::string>& environment) {
  // Set only now, not at the start: what the window's toolkit started before (a session bus
  // that it launched, say) stays out of the watch.
  bool watchable = true;
  try {
    becomeChildSubreaper();
  } catch (const std::system_error&) {
    watchable = false;
  }
  // The application starts with the environment the helper was started with, not with what
  // the window's toolkit made of it.
  ChildOptions options;
  options.environment = environment;
  const std::optional<pid_t> pid = relaunchedPid(runChild(work, openTool(), {"-n", bundle.string()}, options));
  if (!watchable) return std::nullopt;
  return pid;
}

}  // namespace mirelo
