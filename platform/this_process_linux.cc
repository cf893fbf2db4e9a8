/*
 * Thin wrappers over process calls, plus two readers of this process's /proc entries that report
 * failure as 0 or false instead of throwing.
 */
#include "platform/this_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/unique_fd.h"

namespace mirelo {

pid_t currentProcessId() noexcept { return ::getpid(); }

uid_t currentUserId() noexcept { return ::getuid(); }

pid_t parentProcessId() noexcept { return ::getppid(); }

// EPERM, from a process of another user, also makes this true.
bool processMayExist(pid_t pid) noexcept { return ::kill(pid, 0) == 0 || errno != ESRCH; }

void ignoreSignal(int signal) noexcept { ::signal(signal, SIG_IGN); }

uint64_t peakResidentBytes() noexcept {
  const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  char text[8192];
  size_t used = 0;
  for (ssize_t n; used < sizeof text - 1 && (n = ::read(fd.get(), text + used, sizeof text - 1 - used)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    used += static_cast<size_t>(n);
  }
  text[used] = '\0';
  const char* line = std::strstr(text, "\nVmHWM:");
  // Past the 7 characters of "\nVmHWM:", strtoull skips the spaces and stops at " kB": "VmHWM:
  // 2048 kB" gives 2048 * 1024 = 2097152.
  return line == nullptr ? 0 : std::strtoull(line + 7, nullptr, 10) * 1024;
}

bool resetPeakResidentBytes() noexcept {
  const UniqueFd fd(::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), "5", 1) == 1;
}

}  // namespace mirelo
