#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "update-helper/common/install_failure.h"
#include "update-helper/install/extraction.h"
#include "update-helper/install/identity.h"
#include "update-helper/install/staged_candidate.h"

namespace mirelo {

class UpdateStaging;

// One install transaction: a verified candidate bundle waiting in its staging folder beside
// the installed application (staged_candidate.h, whichever way it was made), and the one
// exchange that puts it in the application's place, or puts the previous version back. The
// engine's checks and tools that candidates are made with are free functions of namespace
// install, each in the file of its concern and documented there: archive_inspection.h and
// path_validation.h (vetting), extraction.h, identity.h (identity and signature),
// inventory.h, volume.h (durable flushes and volume checks); the external tools run through
// runChild (staging/child_processes.h).
class AtomicInstall {
 public:
  // The transaction that installs `candidate` in place of the application it was staged
  // against, once the application's process `parentPID` has exited (0 for none: the caller
  // has no application to wait for). Destroying it never touches the disk; the staging
  // folder is removed only by stagingOwner().cleanup().
  AtomicInstall(StagedCandidate candidate, pid_t parentPID);

  ~AtomicInstall();
  AtomicInstall(const AtomicInstall&) = delete;
  AtomicInstall& operator=(const AtomicInstall&) = delete;

  // The installed application bundle, links resolved: the path that is replaced and relaunched.
  const std::filesystem::path& target() const { return target_; }
  // The staging folder, equal to stagingOwner().directory().
  const std::filesystem::path& staging() const { return staging_; }
  UpdateStaging& stagingOwner() const { return *stagingOwner_; }
  // The candidate bundle inside the staging folder; after commit() the previous application.
  const std::filesystem::path& candidate() const { return candidate_; }
  // The desktop application's process, which must have exited before the exchange.
  pid_t parentPID() const { return parentPID_; }

  // Requires the application's exit, then exchanges candidate and target and flushes both
  // folders and the volume; the staging folder is marked replaced once the exchange is done.
  // Only the application folder that was inspected is ever exchanged: when the target path
  // names anything else, before the exchange or in what came out of it, the exchange is
  // undone and "Atomic replacement failed" thrown. So is the candidate: it must have the
  // status digest that it had when its whole signature was checked, before the exchange
  // (or nothing is exchanged) and in what the exchange put in place (or the exchange is
  // undone), so that no byte changed since that check is ever installed or started. When it
  // throws, exchanged() tells whether the new bundle is in place.
  void commit(bool parentExitObserved);
  // True once commit() has exchanged candidate and target, also when a flush after the
  // exchange then threw; false before commit() and when it threw before the exchange.
  bool exchanged() const noexcept { return exchanged_; }
  // The identity of the bundle that commit() put in the application's place; nothing before
  // the exchange.
  const std::optional<fs::FileIdentity>& installedIdentity() const noexcept { return candidateIdentity_; }

  // Proves the installed application whole before it is replaced: its whole signature,
  // strict and with nested code, against its own designated requirement, every file read.
  // Returns its status digest taken right before the check, which rollBack() requires of
  // the previous version. Throws "Previous version changed" when the application is not the
  // one inspected or does not hold. Touches no field: the worker thread may call it.
  std::string provePrevious() const;

  // After commit(): puts the previous version back in one exchange. First proves that the
  // staging folder is still this transaction's (name, type, identity, owner, mode), that it
  // holds the application that was inspected (identity) with the status digest
  // `previousStatus` that provePrevious() returned (so exactly what its signature check
  // read), and that the installed application is the candidate that commit() put there;
  // any failed proof throws "Previous version changed" and changes nothing. The exchange fails as commit()'s does ("Atomic replacement failed",
  // given back when something else came out of it). The staging folder then holds the
  // version that was rolled back, still marked replaced: cleanup(true) removes it.
  void rollBack(const std::string& previousStatus);
  // True once rollBack() has exchanged the two versions back, also when a flush after the
  // exchange then threw.
  bool rolledBack() const noexcept { return rolledBack_; }

  // Returns when `exitObserved`, or when signal 0 to `pid` fails with ESRCH; throws
  // "Application is still running" otherwise (pid 0 addresses this process's own group).
  static void requireParentExit(pid_t pid, bool exitObserved);
  // Exchanges the two entries atomically ("Atomic replacement failed" when that fails, and
  // nothing has changed), calls `didReplace` once, then flushes the candidate's folder, the
  // target's folder and the target's volume. A flush error is thrown with the exchange done.
  static void swap(const std::filesystem::path& candidate, const std::filesystem::path& target,
                   const std::function<void()>& didReplace = {});

 private:
  // Whether the candidate's bundle, now at `bundle`, has the status digest of its signature
  // check.
  bool holdsWhatWasChecked(const std::filesystem::path& bundle) const noexcept;
  // Right after commit()'s exchange: exchanges the two entries back, flushes both folders
  // and throws `failure`.
  [[noreturn]] void giveBack(InstallFailure failure);

  std::filesystem::path target_;
  fs::FileIdentity targetIdentity_;
  std::filesystem::path staging_;
  std::unique_ptr<UpdateStaging> stagingOwner_;
  std::filesystem::path candidate_;
  // The candidate's status digest, taken right before its whole signature was checked.
  std::string candidateStatus_;
  std::shared_ptr<const codesign::Requirement> requirement_;
  pid_t parentPID_ = 0;
  bool exchanged_ = false;
  bool rolledBack_ = false;
  // The candidate's identity as commit() found it before the exchange.
  std::optional<fs::FileIdentity> candidateIdentity_;
};

}  // namespace mirelo
