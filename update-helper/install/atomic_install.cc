// The install transaction: a verified candidate waiting in its staging folder, and the
// exchange that installs it or puts the previous version back.

#include "update-helper/install/atomic_install.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "contract/failure_reasons.h"
#include "platform/fs.h"
#include "platform/this_process.h"
#include "update-helper/install/inventory.h"
#include "update-helper/install/volume.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo {
namespace {


// A flush on a path that already failed: the failure being thrown is what counts.
void flushQuietly(const std::filesystem::path& folder) noexcept {
  try {
    install::syncFile(folder.string());
  } catch (...) {
  }
}

}  // namespace

AtomicInstall::AtomicInstall(StagedCandidate candidate, pid_t parentPID)
    : target_(candidate.installed.bundle),
      targetIdentity_(candidate.installed.identity),
      staging_(candidate.staging->directory()),
      stagingOwner_(std::move(candidate.staging)),
      candidate_(std::move(candidate.verified.bundle)),
      candidateStatus_(std::move(candidate.verified.status)),
      requirement_(std::move(candidate.installed.requirement)),
      parentPID_(parentPID) {}

AtomicInstall::~AtomicInstall() = default;

void AtomicInstall::commit(bool parentExitObserved) {
  requireParentExit(parentPID_, parentExitObserved);
  if (fs::identityOf(target_) != targetIdentity_) {
    throw InstallFailure::invalid(contract::kReplacementFailedMessage)
        .withDetail(target_.string() + " is no longer the application that was inspected");
  }
  // A candidate that changed since its check is refused before anything moves; the same
  // test after the exchange catches a change made in between.
  if (!holdsWhatWasChecked(candidate_)) {
    throw InstallFailure::invalid(contract::kReplacementFailedMessage)
        .withDetail(candidate_.string() + " changed after its signature was checked");
  }
  candidateIdentity_ = fs::identityOf(candidate_);
  swap(candidate_, target_, [this] {
    if (fs::identityOf(candidate_) != targetIdentity_) {
      // Something else was put at the application's path between the check and the
      // exchange: it goes back.
      giveBack(InstallFailure::invalid(contract::kReplacementFailedMessage)
                   .withDetail(target_.string() + " was replaced by something else during the exchange"));
    }
    // The installed bundle must be exactly what its signature check read: a file written,
    // replaced, added or re-permissioned since then moves the status digest. Measured after
    // the exchange, so that nothing that happened before it goes unseen.
    if (!holdsWhatWasChecked(target_)) {
      giveBack(InstallFailure::invalid(contract::kReplacementFailedMessage)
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
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(target_.string() + " is not the application inspected");
  }
  std::string status;
  install::requireValidCode(target_, *requirement_, contract::kPreviousChangedMessage, nullptr, &status);
  if (fs::identityOf(target_) != targetIdentity_) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(target_.string() + " was replaced while it was checked");
  }
  return status;
}

void AtomicInstall::rollBack(const std::string& previousStatus) {
  if (!exchanged_ || !candidateIdentity_) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage).withDetail("nothing was swapped");
  }
  const UpdateStaging& owner = *stagingOwner_;
  try {
    UpdateStaging proof(owner.directory(), owner.device(), owner.inode());
  } catch (const InstallFailure& failure) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(owner.directory().string() + ": " + failure.message())
        .withCodeOf(failure);
  }
  if (fs::identityOf(candidate_) != targetIdentity_) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(candidate_.string() + " is not the previous version");
  }
  if (fs::identityOf(target_) != candidateIdentity_) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(target_.string() + " is not the version installed");
  }
  std::string measured;
  try {
    measured = install::statusDigest(candidate_);
  } catch (const InstallFailure& failure) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(candidate_.string() + ": " + failure.message())
        .withCodeOf(failure);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage).because(error);
  }
  if (previousStatus.empty() || measured != previousStatus) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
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
    throw InstallFailure::invalid(contract::kReplacementFailedMessage);
  });
}

void AtomicInstall::requireParentExit(pid_t pid, bool exitObserved) {
  if (exitObserved) return;
  // Only "no such process" proves the exit; EPERM means someone else's process has the id.
  if (processMayExist(pid)) {
    throw InstallFailure::invalid(contract::kStillRunningMessage)
        .withDetail("process " + std::to_string(pid) + " has not exited");
  }
}

void AtomicInstall::swap(const std::filesystem::path& candidate, const std::filesystem::path& target,
                         const std::function<void()>& didReplace) {
  try {
    fs::renameExchange(candidate.string(), target.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kReplacementFailedMessage).because(error);
  }
  if (didReplace) didReplace();
  // The staging folder now holds the previous application under the candidate's name.
  install::syncFile(candidate.parent_path().string());
  install::syncFile(target.parent_path().string());
  install::syncVolume((target / "Contents/Info.plist").string());
}

}  // namespace mirelo
