#include "update-helper/store/prepared_store.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "contract/failure_reasons.h"
#include "contract/work_directory.h"
#include "platform/errno_error.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/pattern.h"
#include "update-helper/common/install_failure.h"
#include "contract/version.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo {
namespace {

using path_text::hasNul;

// The request's value rules, in their order: the first one broken, named for failure.json's
// detail, or nothing for a valid request. A path with a NUL byte cannot name a file, so it is
// refused as well rather than being cut short further down.
std::optional<std::string> requestFault(const PrepareRequest& request) {
  static const Pattern kTag("[0-9A-Za-z._-]{1,128}");
  if (!isVersionText(request.version)) return "\"version\" is not a version: \"" + request.version + "\"";
  if (!kTag.matchesWhole(request.tag)) {
    return "\"tag\" must be 1 to 128 of 0-9, A-Z, a-z, \".\", \"_\" and \"-\": \"" + request.tag + "\"";
  }
  if (!request.archive.starts_with("/") || !request.archive.ends_with(".zip")) {
    return "\"archive\" must be an absolute path ending in \".zip\": \"" + request.archive + "\"";
  }
  if (!request.executable.starts_with("/")) {
    return "\"executable\" must be an absolute path: \"" + request.executable + "\"";
  }
  if (request.delta && !contract::isDeltaPath(*request.delta)) {
    return "\"delta\" must be an absolute path: \"" + *request.delta + "\"";
  }
  if (hasNul(request.archive) || hasNul(request.executable) || (request.delta && hasNul(*request.delta))) {
    return "a path holds a NUL byte";
  }
  return std::nullopt;
}

// Whether the record file at `path` names a staging folder, and which. Nothing for a file
// that is not a claim (a link, not a regular file, too large, not JSON, the wrong shape) or
// that refuses access, which stays refused: such a file is as unusable as a link and is
// forgotten. Throws when the file is there but could not be read just now (an I/O error, no
// memory, no descriptor left): such a record is kept, as it may be the only thing that
// still names its staging folder.
std::optional<StagingClaim> claimIn(const std::filesystem::path& path) {
  try {
    return readRecord<StagingClaim>(path);
  } catch (const RecordError&) {
    return std::nullopt;
  } catch (const std::system_error& error) {
    const int code = error.code().value();
    if (code == ENOENT || code == EACCES || code == EPERM) return std::nullopt;
    throw;
  }
}

// A housekeeping operation never throws: a flush that fails here is left to the flush of
// the whole volume that ends every adoption, which reports it.
void flushFolderQuietly(const std::filesystem::path& folder) noexcept {
  try {
    fs::flushFolder(folder.string());
  } catch (...) {
  }
}

}  // namespace

PrepareRequest PreparedStore::readRequest() const {
  std::optional<PrepareRequest> request;
  try {
    request = readRecord<PrepareRequest>(requestPath());
  } catch (const std::exception& error) {
    // Whatever the cause, the request is invalid; the cause (its errno among it) stays
    // attached for the detail and for whoever asks the failure for its code.
    throw InstallFailure::invalid(contract::kInvalidRequestMessage)
        .withDetail(requestPath().string() + " is missing, unreadable, larger than " + std::to_string(kRecordSizeLimit) +
                    " bytes, not JSON, or lacks one of \"archive\", \"executable\", \"version\", \"tag\" as a string")
        .because(error);
  }
  if (auto fault = requestFault(*request)) {
    throw InstallFailure::invalid(contract::kInvalidRequestMessage).withDetail(*fault);
  }
  return *request;
}

Result<void> PreparedStore::remove(const Claim& claim) const noexcept {
  return resultOf<void>([&] {
    // No folder can be named by a path with a NUL byte: the record is stale.
    if (hasNul(claim.staging)) return;
    const std::filesystem::path folder = path_text::withoutTrailingSeparator(claim.staging);
    try {
      (void)fs::lstatPath(folder.string());
    } catch (const std::system_error& error) {
      if (error.code().value() == ENOENT) return;
      throw;
    }
    if (claim.stagingDevice < std::numeric_limits<int32_t>::min() ||
        claim.stagingDevice > std::numeric_limits<int32_t>::max()) {
      return;
    }
    std::optional<UpdateStaging> staging;
    try {
      staging.emplace(folder, static_cast<int32_t>(claim.stagingDevice), claim.stagingInode);
    } catch (...) {
      // Whatever is there now is not the recorded folder: leave it alone.
      return;
    }
    staging->cleanup(false);
  });
}

Result<void> PreparedStore::discard() const noexcept {
  // Housekeeping reports through what remains on disk, and through the first cause of what
  // it had to leave there.
  Result<void> outcome;
  for (const std::filesystem::path& path : {claimPath(), recordPath()}) {
    Result<void> step = resultOf<void>([&] {
      try {
        (void)fs::lstatPath(path.string());
      } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return;
        throw;
      }
      // A record that could not be read just now is kept; its read error is the cause.
      const std::optional<Claim> claim = claimIn(path);
      if (!claim) {
        if (const int error = fs::removeFile(path.string()); error != 0) throwErrno(error, "unlink", path.string());
        return;
      }
      // A prepared record turns into a claim before its folder is touched, so that a crash
      // or power cut part-way through the removal leaves a claim on a partly removed folder,
      // which the next discard finishes, and never a prepared record that a session would
      // adopt. Where a claim is still in the way (its folder could not be removed), the
      // prepared record stays as it is.
      const bool claimed = path == recordPath() && renameRecord(recordPath(), claimPath());
      const std::filesystem::path& named = claimed ? claimPath() : path;
      const Result<void> removed = remove(*claim);
      if (!removed) {
        // The folder stays, named by the record that named it before.
        if (claimed) (void)renameRecord(claimPath(), recordPath());
        std::rethrow_exception(removed.cause());
      }
      // The removal is durable before the record that names the folder goes: a power cut
      // cannot bring back a folder that no record names.
      if (!hasNul(claim->staging)) {
        flushFolderQuietly(path_text::withoutTrailingSeparator(claim->staging).parent_path());
      }
      if (const int error = fs::removeFile(named.string()); error != 0) throwErrno(error, "unlink", named.string());
    });
    if (!step && outcome) outcome = std::move(step);
  }
  return outcome;
}

bool PreparedStore::renameRecord(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept {
  try {
    fs::renameNoReplace(from.string(), to.string());
  } catch (...) {
    // A record that cannot be renamed stays where it is; the caller decides on that.
    return false;
  }
  flushFolderQuietly(directory_);
  return true;
}

Result<PreparedCandidate> PreparedStore::claim(const std::filesystem::path& into) const noexcept {
  return resultOf<PreparedCandidate>([&]() -> PreparedCandidate {
    const std::filesystem::path source = recordPath();
    const std::filesystem::path destination = into / contract::kAdoptedFile;
    // A path cut short at a NUL byte would name another entry, perhaps a whole folder.
    if (hasNul(source.native()) || hasNul(destination.native())) {
      throwErrno(EINVAL, "rename", source.string() + " to " + destination.string());
    }
    if (const int error = fs::renameReplacing(source.string(), destination.string()); error != 0) {
      throwErrno(error, "rename", source.string() + " to " + destination.string());
    }
    // The move is made durable in both folders before anything acts on it. The adoption that
    // follows unparks the candidate and flushes the staging folder; a file system that makes
    // one folder's entries durable on their own (btrfs does) could otherwise keep the unpark
    // through a power cut and lose the move, leaving "prepared.json" naming a candidate that
    // is no longer parked.
    flushFolderQuietly(destination.parent_path());
    flushFolderQuietly(source.parent_path());
    try {
      return readRecord<PreparedCandidate>(destination);
    } catch (...) {
      // The moved record is no candidate or cannot be read: the staging folder it names is
      // removed when proven, and why the record failed is the result's cause.
      const std::exception_ptr cause = std::current_exception();
      if (const std::optional<Claim> stale = read<Claim>(destination)) (void)remove(*stale);
      std::rethrow_exception(cause);
    }
  });
}

Result<FileLock> PreparedStore::waitUntilIdle(const std::function<bool()>& cancelled) const noexcept {
  return resultOf<FileLock>([&]() -> FileLock {
    const std::string path = lockPath().string();
    if (hasNul(path)) throwErrno(EINVAL, "open", path);
    FileLock lock = FileLock::open(path);
    // A cancellable wait looks again every 50 ms: a stopped session ends well within a second.
    LockWait wait;
    wait.cancelled = cancelled;
    const int error = lock.exclusive(wait);
    if (error == ECANCELED) throw InstallFailure::cancelled();
    if (error != 0) throwErrno(error, "flock", path);
    return lock;
  });
}

}  // namespace mirelo
