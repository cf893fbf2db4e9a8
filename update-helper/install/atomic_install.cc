// The install transaction: a verified candidate waiting in its staging folder, built from an
// archive or by adopting a parked candidate, and the exchange that installs it.

#include "update-helper/install/atomic_install.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/text.h"
#include "update-helper/install/archive_inspection.h"
#include "update-helper/install/extraction.h"
#include "update-helper/install/install_messages.h"
#include "update-helper/install/inventory.h"
#include "update-helper/install/volume.h"
#include "update-helper/install/prepared_candidate.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo {
namespace {

const char kDoesNotMatch[] = "Prepared update does not match";
const char kReplacementFailed[] = "Atomic replacement failed";
const char kPreviousChanged[] = "Previous version changed";

constexpr std::string_view kBundleSuffix = ".app";
// ".app" alone is not a bundle name: at least one character must precede the suffix.
constexpr size_t kShortestBundleName = 5;

using text::canonicallyEqual;

// A name that can only name an entry directly inside the staging folder and ends in ".app",
// counted in user-perceived characters after composition.
bool isBundleName(const std::string& name) {
  const std::string composed = text::toNFC(name);
  if (composed.find('/') != std::string::npos) return false;
  if (composed.size() < kBundleSuffix.size() ||
      composed.compare(composed.size() - kBundleSuffix.size(), kBundleSuffix.size(), kBundleSuffix) != 0) {
    return false;
  }
  return text::graphemeClusters(composed).size() >= kShortestBundleName;
}

bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// Adoption may be cancelled (SIGTERM, the session's deadline) between its steps and inside
// the inventory walk, so that a large bundle does not hold the session up.
void checkpoint() { ChildProcesses::shared().checkCancelled(); }

// A flush on a path that already failed: the failure being thrown is what counts.
void flushQuietly(const std::filesystem::path& folder) noexcept {
  try {
    install::syncFile(folder.string());
  } catch (...) {
  }
}

// The clean-up of a failed construction never replaces the error that ended it.
void discardQuietly(UpdateStaging& staging) noexcept {
  try {
    staging.cleanup(false);
  } catch (...) {
  }
}

}  // namespace

AtomicInstall::AtomicInstall(const InstalledApplication& installed, pid_t parentPID)
    : target_(installed.bundle),
      targetIdentity_(installed.identity),
      requirement_(installed.requirement),
      parentPID_(parentPID) {}

AtomicInstall::~AtomicInstall() = default;

void AtomicInstall::own(std::unique_ptr<UpdateStaging> staging) {
  stagingOwner_ = std::move(staging);
  staging_ = stagingOwner_->directory();
}

std::unique_ptr<AtomicInstall> AtomicInstall::fromArchive(const std::filesystem::path& archive,
                                                          const std::filesystem::path& target,
                                                          const std::string& version, pid_t parentPID,
                                                          const std::function<void(const UpdateStaging&)>& created) {
  const InstalledApplication installed = install::inspectInstalled(target);
  std::unique_ptr<AtomicInstall> transaction(new AtomicInstall(installed, parentPID));
  const ArchiveContents contents = install::inspectArchive(archive);
  transaction->own(std::make_unique<UpdateStaging>(installed.parent));
  try {
    if (created) created(*transaction->stagingOwner_);
    install::VerifiedCandidate verified =
        install::extract(archive, contents, *transaction->stagingOwner_, installed, version);
    transaction->candidate_ = std::move(verified.bundle);
    transaction->candidateStatus_ = std::move(verified.status);
  } catch (...) {
    discardQuietly(*transaction->stagingOwner_);
    throw;
  }
  return transaction;
}

std::unique_ptr<AtomicInstall> AtomicInstall::building(
    const InstalledApplication& installed, pid_t parentPID,
    const std::function<install::VerifiedCandidate(UpdateStaging&)>& build) {
  std::unique_ptr<AtomicInstall> transaction(new AtomicInstall(installed, parentPID));
  transaction->own(std::make_unique<UpdateStaging>(installed.parent));
  try {
    install::VerifiedCandidate verified = build(*transaction->stagingOwner_);
    transaction->candidate_ = std::move(verified.bundle);
    transaction->candidateStatus_ = std::move(verified.status);
  } catch (...) {
    discardQuietly(*transaction->stagingOwner_);
    throw;
  }
  return transaction;
}

std::unique_ptr<AtomicInstall> AtomicInstall::adopting(const PreparedCandidate& record,
                                                       const std::filesystem::path& target,
                                                       const std::string& version, pid_t parentPID) {
  // No checkpoint before the staging folder is adopted: a cancellation there would leave
  // the claimed folder on disk with no owner but the session's "adopted.json".
  const InstalledApplication installed = install::inspectInstalled(target);
  std::unique_ptr<AtomicInstall> transaction(new AtomicInstall(installed, parentPID));
  if (!fitsInt32(record.stagingDevice)) throw InstallFailure::invalid(kDoesNotMatch);
  // Name and identity are proven here; a folder that fails them is not ours to remove.
  transaction->own(std::make_unique<UpdateStaging>(std::filesystem::path(record.staging),
                                                   static_cast<int32_t>(record.stagingDevice),
                                                   record.stagingInode));
  UpdateStaging& owner = *transaction->stagingOwner_;
  const std::filesystem::path& staging = transaction->staging_;
  try {
    checkpoint();
    if (record.schema != 1 || !canonicallyEqual(record.version, version)) {
      throw InstallFailure::invalid(kDoesNotMatch);
    }
    if (!canonicallyEqual(record.target, installed.bundle.string())) throw InstallFailure::invalid(kDoesNotMatch);
    // The folder must sit directly beside the installed application.
    if (!canonicallyEqual(staging.parent_path().string(), installed.parent.string())) {
      throw InstallFailure::invalid(kDoesNotMatch);
    }
    if (!isBundleName(record.bundle)) throw InstallFailure::invalid(kDoesNotMatch);

    // Cheapest checks first; the inventory reads the whole tree and comes last.
    transaction->candidate_ = record.unpark(staging);
    const std::filesystem::path& candidate = transaction->candidate_;
    checkpoint();
    install::requireIdentity(candidate, installed, version);
    if (!installed.requirement) throw InstallFailure::invalid(install::kSignatureChangedMessage);
    checkpoint();
    install::requireSignature(candidate, *installed.requirement, record.cdhash);
    checkpoint();
    if (const std::string digest = install::inventory(candidate, install::InventoryCancellation::kObserved);
        !canonicallyEqual(digest, record.inventory)) {
      throw InstallFailure::invalid(install::kPreparedChangedMessage)
          .withDetail("the inventory digest of " + candidate.string() + " is " + digest + ", the record says " +
                      record.inventory);
    }
    checkpoint();
    // The record and the tree's metadata can be rewritten by whoever can write the parked
    // candidate; its content, modes and item set cannot be forged without the developer's
    // key. So the candidate is read once more in full, exactly as at extraction.
    install::requireValidCode(candidate, *installed.requirement, install::kPreparedChangedMessage, nullptr,
                              &transaction->candidateStatus_);
    // Identity once more, now from the Info.plist that the status digest covers.
    install::requireIdentity(candidate, installed, version);
    checkpoint();

    // The unpark rename, then everything on the candidate's volume.
    install::syncFile(staging.string());
    install::syncVolume((candidate / "Contents/Info.plist").string());
  } catch (...) {
    discardQuietly(owner);
    throw;
  }
  return transaction;
}

std::unique_ptr<AtomicInstall> AtomicInstall::restoring(const std::filesystem::path& staging, int64_t device,
                                                        uint64_t inode, const std::filesystem::path& target) {
  const InstalledApplication installed = install::inspectInstalled(target);
  std::unique_ptr<AtomicInstall> transaction(new AtomicInstall(installed, 0));
  if (!fitsInt32(device)) throw InstallFailure::invalid(UpdateStaging::kIdentityChangedMessage);
  transaction->own(std::make_unique<UpdateStaging>(staging, static_cast<int32_t>(device), inode));
  if (!canonicallyEqual(transaction->staging_.parent_path().string(), installed.parent.string())) {
    throw InstallFailure::invalid(kPreviousChanged)
        .withDetail(transaction->staging_.string() + " is not beside " + installed.bundle.string());
  }
  if (!installed.requirement) throw InstallFailure::invalid(kPreviousChanged);
  transaction->candidate_ = transaction->staging_ / installed.bundle.filename();
  install::requireValidCode(transaction->candidate_, *installed.requirement, kPreviousChanged, nullptr,
                            &transaction->candidateStatus_);
  return transaction;
}

void AtomicInstall::commit(bool parentExitObserved) {
  requireParentExit(parentPID_, parentExitObserved);
  if (fs::identityOf(target_) != targetIdentity_) {
    throw InstallFailure::invalid(kReplacementFailed)
        .withDetail(target_.string() + " is no longer the application that was inspected");
  }
  // A candidate that changed since its check is refused before anything moves; the same
  // test after the exchange catches a change made in between.
  if (!holdsWhatWasChecked(candidate_)) {
    throw InstallFailure::invalid(kReplacementFailed)
        .withDetail(candidate_.string() + " changed after its signature was checked");
  }
  candidateIdentity_ = fs::identityOf(candidate_);
  swap(candidate_, target_, [this] {
    if (fs::identityOf(candidate_) != targetIdentity_) {
      // Something else was put at the application's path between the check and the
      // exchange: it goes back.
      giveBack(InstallFailure::invalid(kReplacementFailed)
                   .withDetail(target_.string() + " was replaced by something else during the exchange"));
    }
    // The installed bundle must be exactly what its signature check read: a file written,
    // replaced, added or re-permissioned since then moves the status digest. Measured after
    // the exchange, so that nothing that happened before it goes unseen.
    if (!holdsWhatWasChecked(target_)) {
      giveBack(InstallFailure::invalid(kReplacementFailed)
                   .withDetail(target_.string() + " changed after its signature was checked"));
    }
    exchanged_ = true;
    stagingOwner_->didReplace();
  });
}

void AtomicInstall::giveBack(InstallFailure failure) {
  try {
    fs::renameExchange(candidate_.string(), target_.string());
  } catch (const std::system_error& error) {
    // What the exchange put in place stays there, but it is never started (the caller sees
    // this failure), and the staging folder, which holds what was there before, is kept for
    // good.
    exchanged_ = true;
    stagingOwner_->preserve();
    throw std::move(failure).because(error);
  }
  flushQuietly(candidate_.parent_path());
  flushQuietly(target_.parent_path());
  throw std::move(failure);
}

bool AtomicInstall::holdsWhatWasChecked(const std::filesystem::path& bundle) const noexcept {
  if (candidateStatus_.empty()) return false;
  try {
    return install::statusDigest(bundle) == candidateStatus_;
  } catch (...) {
    // A tree that cannot be walked completely is not the one that was checked.
    return false;
  }
}

std::string AtomicInstall::provePrevious() const {
  if (!requirement_ || fs::identityOf(target_) != targetIdentity_) {
    throw InstallFailure::invalid(kPreviousChanged).withDetail(target_.string() + " is not the application inspected");
  }
  std::string status;
  install::requireValidCode(target_, *requirement_, kPreviousChanged, nullptr, &status);
  if (fs::identityOf(target_) != targetIdentity_) {
    throw InstallFailure::invalid(kPreviousChanged).withDetail(target_.string() + " was replaced while it was checked");
  }
  return status;
}

void AtomicInstall::rollBack(const std::string& previousStatus) {
  if (!exchanged_ || !candidateIdentity_) throw InstallFailure::invalid(kPreviousChanged).withDetail("nothing was swapped");
  const UpdateStaging& owner = *stagingOwner_;
  try {
    UpdateStaging proof(owner.directory(), owner.device(), owner.inode());
  } catch (const InstallFailure& failure) {
    throw InstallFailure::invalid(kPreviousChanged).withDetail(owner.directory().string() + ": " + failure.message());
  }
  if (fs::identityOf(candidate_) != targetIdentity_) {
    throw InstallFailure::invalid(kPreviousChanged).withDetail(candidate_.string() + " is not the previous version");
  }
  if (fs::identityOf(target_) != candidateIdentity_) {
    throw InstallFailure::invalid(kPreviousChanged).withDetail(target_.string() + " is not the version installed");
  }
  std::string measured;
  try {
    measured = install::statusDigest(candidate_);
  } catch (const InstallFailure& failure) {
    throw InstallFailure::invalid(kPreviousChanged).withDetail(candidate_.string() + ": " + failure.message());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(kPreviousChanged).because(error);
  }
  if (previousStatus.empty() || measured != previousStatus) {
    throw InstallFailure::invalid(kPreviousChanged)
        .withDetail(candidate_.string() + " has changed since its signature was checked");
  }
  swap(candidate_, target_, [this] {
    if (fs::identityOf(candidate_) == candidateIdentity_) {
      rolledBack_ = true;
      return;
    }
    // Something else was put at the application's path meanwhile: give it back. Should even
    // that fail, the staging folder keeps it for good.
    try {
      fs::renameExchange(candidate_.string(), target_.string());
    } catch (const std::system_error&) {
      stagingOwner_->preserve();
    }
    throw InstallFailure::invalid(kReplacementFailed);
  });
}

void AtomicInstall::requireParentExit(pid_t pid, bool exitObserved) {
  if (exitObserved) return;
  // Only "no such process" proves the exit; EPERM means someone else's process has the id.
  if (::kill(pid, 0) == 0 || errno != ESRCH) {
    throw InstallFailure::invalid(install::kStillRunningMessage).withDetail("process " + std::to_string(pid) + " has not exited");
  }
}

void AtomicInstall::swap(const std::filesystem::path& candidate, const std::filesystem::path& target,
                         const std::function<void()>& didReplace) {
  try {
    fs::renameExchange(candidate.string(), target.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(kReplacementFailed).because(error);
  }
  if (didReplace) didReplace();
  // The staging folder now holds the previous application under the candidate's name.
  install::syncFile(candidate.parent_path().string());
  install::syncFile(target.parent_path().string());
  install::syncVolume((target / "Contents/Info.plist").string());
}

}  // namespace mirelo
