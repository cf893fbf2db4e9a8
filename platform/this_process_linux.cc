#include "platform/this_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace mirelo {

pid_t currentProcessId() noexcept { return ::getpid(); }

uid_t currentUserId() noexcept { return ::getuid(); }

pid_t parentProcessId() noexcept { return ::getppid(); }

bool processMayExist(pid_t pid) noexcept { return ::kill(pid, 0) == 0 || errno != ESRCH; }

void ignoreSignal(int signal) noexcept { ::signal(signal, SIG_IGN); }

}  // namespace mirelo
