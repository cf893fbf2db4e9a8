#pragma once

// The one advisory lock of this tree: an flock on the whole of one open file. Mutual
// exclusion between the helpers and the client rests on these locks alone. A FileLock owns
// the descriptor it locks through; while it holds the lock, its end gives the lock back
// (LOCK_UN) before the descriptor closes, so no copy of the descriptor that a starting child
// may briefly hold keeps the lock alive.

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

namespace mirelo {

// How a lock that is held elsewhere is waited for.
struct LockWait {
  // Asked after each refused attempt; the wait gives up (ECANCELED) once it returns true.
  std::function<bool()> cancelled;
  // The wait gives up (ETIMEDOUT) once an attempt is refused at or after this moment.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The pause between attempts while one of the above is given.
  std::chrono::milliseconds interval{50};
};

class FileLock {
 public:
  // Opens the lock file `path` read-write, never through a final symbolic link and
  // close-on-exec; with `create`, a missing file is created with mode 0600. Nothing is
  // locked yet. Throws std::system_error with the errno of open.
  static FileLock open(const std::string& path, bool create = true);
  // The same without throwing: nothing, with errno left as open set it.
  // (Inline, like the attempts below, so that an executable that links nothing but the C
  // library can take a lock too.)
  static std::optional<FileLock> tryOpen(const char* path, bool create = true) noexcept {
    return tryOpenAt(AT_FDCWD, path, create);
  }
  // The lock file `name` of the open folder `folderFd`, opened as above (openat).
  static std::optional<FileLock> tryOpenAt(int folderFd, const char* name, bool create = true) noexcept {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
    UniqueFd fd(create ? ::openat(folderFd, name, flags, 0600) : ::openat(folderFd, name, flags));
    if (!fd) return std::nullopt;
    return FileLock(std::move(fd));
  }

  // Locks through a file that the caller opened otherwise (a log opened for appending).
  explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
  FileLock(FileLock&& other) noexcept : fd_(std::move(other.fd_)), held_(std::exchange(other.held_, false)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      unlock();
      fd_ = std::move(other.fd_);
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  ~FileLock() { unlock(); }

  // One attempt that never waits (LOCK_NB): 0 when the lock was taken, else the errno of
  // flock, EWOULDBLOCK when another open file holds a conflicting lock. errno is left as
  // flock set it either way. Turning a held lock into the other kind is not atomic: a
  // refused attempt may leave none held.
  int tryExclusive() noexcept { return attempt(kExclusive, false); }
  int tryShared() noexcept { return attempt(kShared, false); }

  // Waits until the lock is taken, attempts interrupted by a signal repeated. Without a
  // cancellation or a deadline in `wait` it blocks in flock; with one, it attempts without
  // blocking every `wait.interval`. Returns 0 when the lock was taken, ECANCELED or
  // ETIMEDOUT when the wait gave up, or the errno of a failed flock.
  int exclusive(const LockWait& wait = {}) { return waitFor(kExclusive, wait); }
  int shared(const LockWait& wait = {}) { return waitFor(kShared, wait); }

  // Gives the lock back, if held; the file stays open.
  void unlock() noexcept {
    if (!held_) return;
    held_ = false;
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }

  bool held() const noexcept { return held_; }
  int fd() const noexcept { return fd_.get(); }

 private:
  enum Kind { kShared, kExclusive };
  int attempt(Kind kind, bool block) noexcept {
    const int operation = (kind == kExclusive ? LOCK_EX : LOCK_SH) | (block ? 0 : LOCK_NB);
    if (::flock(fd_.get(), operation) == 0) {
      held_ = true;
      return 0;
    }
    return errno;
  }
  int waitFor(Kind kind, const LockWait& wait);

  UniqueFd fd_;
  bool held_ = false;
};

}  // namespace mirelo
