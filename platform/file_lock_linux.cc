/*
 * Holds FileLock::open, which turns a failed tryOpen into std::system_error naming the path, and
 * the wait loop, which blocks in flock unless a cancellation or deadline asks for non-blocking
 * attempts every interval.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/errno_error.h"

namespace mirelo {

FileLock FileLock::open(const std::string& path, bool create) {
  std::optional<FileLock> lock = tryOpen(path.c_str(), create);
  if (!lock) throwErrno("open", path);
  return std::move(*lock);
}

int FileLock::waitFor(Kind kind, const LockWait& wait) {
  const bool polled = wait.cancelled || wait.deadline;
  for (;;) {
    const int error = attempt(kind, !polled);
    if (error == 0) return 0;
    if (error == EINTR) continue;
    // A blocking wait ends on any error but EINTR; a polled one goes on only past EWOULDBLOCK.
    if (!polled || error != EWOULDBLOCK) return error;
    if (wait.cancelled && wait.cancelled()) return ECANCELED;
    if (wait.deadline && std::chrono::steady_clock::now() >= *wait.deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(wait.interval);
  }
}

}  // namespace mirelo
