#include "platform/this_process.h"

#include <unistd.h>

namespace mirelo {

pid_t currentProcessId() noexcept { return ::getpid(); }

uid_t currentUserId() noexcept { return ::getuid(); }

}  // namespace mirelo
