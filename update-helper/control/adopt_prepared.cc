/*
 * Turns a finished background preparation into this session's install, and vets the preparation
 * folder a request names. adoptPrepared waits for the store's lock while polling for cancellation,
 * claims the candidate into the session directory and passes it to AtomicInstall::adopting. Any
 * failure other than a cancellation yields nullptr, so the caller can go on with the archive. The
 * other two functions compare files by device and inode: isOwnWorkDirectory tells whether a
 * folder's lock file is the one this process holds, and preparationDirectoryBeside refuses such a
 * folder.
 */
#include "update-helper/control/adopt_prepared.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <exception>
#include <optional>

#include "contract/work_directory.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "update-helper/control/failure_reason.h"
#include "update-helper/eventlog/event_log.h"
#include "update-helper/install/atomic_install.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/store/prepared_store.h"

namespace mirelo {

std::unique_ptr<AtomicInstall> adoptPrepared(const PreparedStore& store, const std::filesystem::path& sessionDirectory,
                                             const std::filesystem::path& target, const std::string& version,
                                             pid_t pid) {
  const ChildProcesses& work = ChildProcesses::shared();
  // The predicate lets the wait end early once the session is cancelled, so a failed lock covers
  // both a cancellation and a lock that was never taken.
  Result<UniqueFd> lock = store.waitUntilIdle([&work] { return work.isCancelled(); });
  if (!lock) {
    // A session stopped while it waited hands back at once instead of falling back.
    work.checkCancelled();
    return nullptr;
  }
  // Released before the descriptor closes, on every way out of this function.
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{lock->get()};

  const Result<PreparedCandidate> candidate = store.claim(sessionDirectory);
  // With no candidate this returns nullptr, and the lock is still released by unlock.
  if (!candidate) return nullptr;
  try {
    return AtomicInstall::adopting(*candidate, target, version, pid);
  } catch (...) {
    // A stopped session does not fall back to the archive; it hands back at once.
    if (work.isCancelled()) throw;
    // The reason of the caught exception becomes the event's kind, and "adopting" is its stage.
    noteOutcome("update-prepared-fallback", version, "adopting", failureReason(std::current_exception()));
    return nullptr;
  }
}

bool isOwnWorkDirectory(const std::filesystem::path& preparationDirectory, int heldLock) noexcept {
  try {
    struct stat held {};
    // A descriptor that cannot be examined counts as not this directory, never as a match.
    if (::fstat(heldLock, &held) != 0) return false;
    const struct stat other = fs::lstatPath((preparationDirectory / contract::kLockFile).string());
    // Equal device and inode mean one file, however the two paths are spelt. Any exception from
    // the lookup ends in the catch below as false.
    return held.st_dev == other.st_dev && held.st_ino == other.st_ino;
  } catch (...) {
    return false;
  }
}

std::optional<std::filesystem::path> preparationDirectoryBeside(const std::string& prepared,
                                                                const std::filesystem::path& sessionDirectory,
                                                                int heldLock) noexcept {
  try {
    // A NUL would end the path early in the C-string calls below, so such a name is refused before
    // any of them.
    if (prepared.empty() || path_text::hasNul(prepared)) return std::nullopt;
    std::error_code error;
    // canonical resolves every link and fails on a missing path; the error_code form reports that
    // without throwing.
    const std::filesystem::path folder = std::filesystem::canonical(prepared, error);
    if (error) return std::nullopt;
    const std::filesystem::path session = std::filesystem::canonical(sessionDirectory, error);
    if (error) return std::nullopt;
    if (!S_ISDIR(fs::lstatPath(folder.string()).st_mode)) return std::nullopt;
    struct stat folderParent {};
    struct stat sessionParent {};
    // Parents are compared by device and inode rather than by text, so one parent reached through
    // different spellings still matches.
    if (::stat(folder.parent_path().c_str(), &folderParent) != 0 ||
        ::stat(session.parent_path().c_str(), &sessionParent) != 0) {
      return std::nullopt;
    }
    if (folderParent.st_dev != sessionParent.st_dev || folderParent.st_ino != sessionParent.st_ino) return std::nullopt;
    // This comes last, once the folder is known to exist beside the session.
    if (isOwnWorkDirectory(folder, heldLock)) return std::nullopt;
    return folder;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace mirelo
