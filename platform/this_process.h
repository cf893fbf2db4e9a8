#pragma once

// Who this process is (its own process id and the user it runs as), how it takes a signal,
// and whether another process is still there.

#include <sys/types.h>

#include <cstdint>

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

// The largest resident set this process has had (VmHWM of /proc/self/status), in bytes; 0
// when it cannot be read.
uint64_t peakResidentBytes() noexcept;
// Starts the peak over from the current resident set (writes "5" to /proc/self/clear_refs),
// so that peakResidentBytes tells the peak of what follows. Returns false where the kernel
// does not allow it: the peak then stays the one since the start.
bool resetPeakResidentBytes() noexcept;

}  // namespace mirelo
