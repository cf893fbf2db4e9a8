#pragma once

// Who this process is: its own process id and the user it runs as.

#include <sys/types.h>

namespace mirelo {

// getpid(): this process's id.
pid_t currentProcessId() noexcept;
// getuid(): the real user id this process runs as.
uid_t currentUserId() noexcept;

}  // namespace mirelo
