#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "contract/work_directory.h"
#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "platform/result.h"
#include "update-helper/store/candidate_pipeline.h"
#include "update-helper/store/records.h"

namespace mirelo {

// The update helper's handle on one work directory and its records. It keeps nothing but the
// directory's path: every operation reads the directory afresh, and neither construction
// nor destruction touches the disk.
class PreparedStore {
 public:
  using Claim = StagingClaim;

  explicit PreparedStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  std::filesystem::path requestPath() const { return directory_ / contract::kRequestFile; }
  std::filesystem::path claimPath() const { return directory_ / contract::kClaimFile; }
  std::filesystem::path recordPath() const { return directory_ / contract::kPreparedFile; }
  std::filesystem::path lockPath() const { return directory_ / contract::kLockFile; }

  // The one way any record is read or written (records.h); read() gives nothing for a
  // record that cannot be read or is not one, whatever the cause.
  template <class Record>
  static std::optional<Record> read(const std::filesystem::path& path) noexcept {
    try {
      return readRecord<Record>(path);
    } catch (...) {
      // Any cause: a record that cannot be read is no record.
      return std::nullopt;
    }
  }
  template <class Record>
  static void write(const Record& record, const std::filesystem::path& destination) {
    writeRecord(record, destination);
  }

  // The request of "request.json" when it reads as a complete request and passes every
  // value rule; throws "Invalid update request" otherwise, whatever the cause.
  PrepareRequest readRequest() const;

  // Removes "claim.json" and "prepared.json" and the staging folders they name, as far as
  // that can be done safely: a folder is removed only when proven to be the recorded one,
  // and a record stays only when its folder may still exist because removing it failed.
  // Never throws; the result carries the first cause of something left behind.
  Result<void> discard() const noexcept;

  // Moves "prepared.json" into the session directory `into` as "adopted.json" (replacing
  // one there) and returns the candidate it records. Fails when there is no record to move
  // (the rename's errno, ENOENT when there is none), or when the moved record is not a
  // complete candidate (the record's read error; its staging folder is then removed when
  // proven).
  // "adopted.json" stays in `into` whenever the move succeeded.
  [[nodiscard]] Result<PreparedCandidate> claim(const std::filesystem::path& into) const noexcept;

  // Blocks until this directory's "active.lock" is exclusively locked by a new descriptor
  // and returns it, or fails with the errno of open (a link, for instance) or of flock
  // (other than an interruption). The lock is released when the returned FileLock ends. Waiting on a
  // directory whose lock this process already holds never returns. With `cancelled`, the
  // wait asks it several times a second and gives up with InstallFailure::cancelled() once
  // it answers true.
  [[nodiscard]] Result<FileLock> waitUntilIdle(const std::function<bool()>& cancelled = {}) const noexcept;

  // Prepares the candidate of a validated request (candidate_pipeline.h: its "delta", then
  // its "archive", whose room is required first) as `work`, and parks and records it in
  // "prepared.json". A delta that cannot be used is removed again and `onFallback` hears
  // where and why. Every staging folder is named by "claim.json" from its creation until
  // "prepared.json" names it or it is removed again.
  PreparedCandidate prepare(ChildProcesses& work, const PrepareRequest& request,
                            const std::function<void(const SourceFallback&)>& onFallback = {});

 private:
  // Parks the verified candidate and records it in "prepared.json".
  PreparedCandidate park(const PrepareRequest& request, const StagedCandidate& staged) const;

  // Removes the staging folder that `claim` names when it is proven to be the recorded one.
  // Succeeds when the record may be forgotten: the folder is gone, was removed, or is not the
  // recorded one (and was left alone); fails with why the folder may still be there.
  Result<void> remove(const Claim& claim) const noexcept;
  // Renames the record `from` to `to` when nothing is there, and flushes the directory;
  // false when it could not be renamed.
  bool renameRecord(const std::filesystem::path& from, const std::filesystem::path& to) const noexcept;

  std::filesystem::path directory_;
};

}  // namespace mirelo
