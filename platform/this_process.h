#pragma once

// Who this process is (its own process id and the user it runs as), how it takes a signal,
// and whether another process is still there.

#include <sys/types.h>

namespace mirelo {

// getpid(): this process's id.
pid_t currentProcessId() noexcept;
// getuid(): the real user id this process runs as.
uid_t currentUserId() noexcept;
// getppid(): the id of the process that started this one (or that adopted it since).
pid_t parentProcessId() noexcept;

// Whether a process with id `pid` may still exist: only "no such process" (kill with signal 0
// failing with ESRCH) proves that it does not; a process of another user counts as existing.
bool processMayExist(pid_t pid) noexcept;

// Sets the disposition of `signal` to ignore it (SIG_IGN).
void ignoreSignal(int signal) noexcept;

}  // namespace mirelo
