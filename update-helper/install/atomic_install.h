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

namespace mirelo {

class UpdateStaging;
struct PreparedCandidate;

// One install transaction: a verified candidate bundle waiting in its staging
// folder beside the installed application, and the one exchange that puts it in the
// application's place. The engine's checks and tools that the transaction builds on are
// free functions of namespace install, each in the file of its concern and documented
// there: archive_inspection.h and path_validation.h (vetting), extraction.h, identity.h
// (identity and signature), inventory.h, volume.h (durable flushes and volume checks); the
// external tools run through runChild (staging/child_processes.h).
// Destroying a transaction never touches the disk; its staging folder is removed only by
// stagingOwner().cleanup().
class AtomicInstall {
 public:
  // Builds the transaction from an update archive: inspects the installed application at
  // `target` and the archive, creates a staging folder beside the application and extracts
  // the verified candidate into it. `created`, when given, runs once the folder exists and
  // before anything is extracted into it (to record it). A failure of either removes the
  // staging folder again and throws that failure's error.
  static std::unique_ptr<AtomicInstall> fromArchive(const std::filesystem::path& archive,
                                                    const std::filesystem::path& target, const std::string& version,
                                                    pid_t parentPID,
                                                    const std::function<void(const UpdateStaging&)>& created = {});
  // A transaction whose candidate `build` makes and verifies in a new staging folder beside
  // the installed application `installed` (a delta build, for one). A failed build removes
  // the staging folder again and throws the build's error.
  static std::unique_ptr<AtomicInstall> building(
      const InstalledApplication& installed, pid_t parentPID,
      const std::function<install::VerifiedCandidate(UpdateStaging&)>& build);
  // Builds the transaction by adopting the candidate that a background preparation parked,
  // and re-proves it: the record against the request and the installed application
  // ("Prepared update does not match"), the staging folder's identity, the parked folder
  // ("Prepared update changed"), identity and version, the signature against the installed
  // application's requirement without its resources and the code-directory hash ("Prepared
  // update signature changed"), the inventory digest ("Prepared update changed"), and last
  // the whole signature with every file read ("Prepared update changed").
  // Once the staging folder is adopted, every failure removes it.
  static std::unique_ptr<AtomicInstall> adopting(const PreparedCandidate& record, const std::filesystem::path& target,
                                                 const std::string& version, pid_t parentPID);

  // A transaction that puts back the previous version that an earlier session's exchange
  // left in its staging folder `staging` (recorded with `device` and `inode`): the folder's
  // name and identity are proven ("Unexpected update folder", "Update folder identity
  // changed"; nothing is removed), it must sit beside the installed application at `target`,
  // and the bundle of the installed application's name in it must hold in full, strictly and
  // with nested code, against the installed application's requirement ("Previous version
  // changed"). Its commit() then exchanges it back, with every check of a commit; once it
  // has, the folder holds the version that was taken out, and stagingOwner().cleanup(true)
  // removes it. Nothing here removes the folder: it holds the one copy of the previous
  // version.
  static std::unique_ptr<AtomicInstall> restoring(const std::filesystem::path& staging, int64_t device,
                                                  uint64_t inode, const std::filesystem::path& target);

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
  AtomicInstall(const InstalledApplication& installed, pid_t parentPID);
  // Takes ownership of the staging folder.
  void own(std::unique_ptr<UpdateStaging> staging);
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
