#include "update-helper/install/staged_candidate.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "codesign/codesign.h"
#include "contract/failure_reasons.h"
#include "platform/text.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/install/archive_inspection.h"
#include "update-helper/install/inventory.h"
#include "update-helper/install/prepared_candidate.h"
#include "update-helper/install/volume.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo::install {
namespace {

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

// What a previous version kept beside the installed application must satisfy: the installed
// application's requirement, or, when the previous version was signed with a key that the
// installed bundle's lineage rotated away from, the same identifier with that key. Rotations
// go one way only; this is the one place where a version of a former key is taken, and only
// as the version that was installed before.
codesign::Requirement requirementOfPrevious(const std::filesystem::path& previous, const InstalledApplication& installed) {
  const codesign::Requirement& current = *installed.requirement;
  if (installed.formerKeys.empty()) return current;
  try {
    const codesign::PublicKey key = codesign::StaticCode::createWithPath(previous).designatedRequirement().key();
    for (const codesign::PublicKey& former : installed.formerKeys) {
      if (key == former) return codesign::Requirement(current.identifier(), key);
    }
  } catch (const InstallFailure&) {
    // The whole check that follows names what is wrong with it.
  }
  return current;
}

bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

}  // namespace

void discardQuietly(UpdateStaging& staging) noexcept {
  try {
    staging.cleanup(false);
  } catch (...) {
    // The clean-up of a failed construction never replaces the error that ended it.
  }
}

StagedCandidate stageBuilt(const InstalledApplication& installed, const StagingCreated& created,
                           const std::function<VerifiedCandidate(UpdateStaging&)>& build) {
  StagedCandidate staged{installed, std::make_unique<UpdateStaging>(installed.parent), {}};
  try {
    if (created) created(*staged.staging);
    staged.verified = build(*staged.staging);
  } catch (...) {
    discardQuietly(*staged.staging);
    throw;
  }
  return staged;
}

StagedCandidate stageArchive(ChildProcesses& work, const std::filesystem::path& archive,
                             const InstalledApplication& installed, const std::string& version,
                             const StagingCreated& created, SpaceCheck space) {
  const ArchiveContents contents = inspectArchive(work, archive);
  if (space == SpaceCheck::kRequiredFirst) {
    requireSpace(installed.parent, contents.bytes);
    work.checkCancelled();
  }
  return stageBuilt(installed, created, [&](UpdateStaging& staging) {
    return extract(work, archive, contents, staging, installed, version);
  });
}

StagedCandidate stageParked(ChildProcesses& work, const PreparedCandidate& record, const std::filesystem::path& target,
                            const std::string& version) {
  // No checkpoint before the staging folder is adopted: a cancellation there would leave
  // the claimed folder on disk with no owner but the session's "adopted.json".
  const InstalledApplication installed = inspectInstalled(target);
  if (!fitsInt32(record.stagingDevice)) throw InstallFailure::invalid(contract::kPreparedMismatchMessage);
  // Name and identity are proven here; a folder that fails them is not ours to remove.
  StagedCandidate staged{installed,
                         std::make_unique<UpdateStaging>(std::filesystem::path(record.staging),
                                                         static_cast<int32_t>(record.stagingDevice),
                                                         record.stagingInode),
                         {}};
  const std::filesystem::path& staging = staged.staging->directory();
  try {
    work.checkCancelled();
    if (record.schema != 1 || !canonicallyEqual(record.version, version)) {
      throw InstallFailure::invalid(contract::kPreparedMismatchMessage);
    }
    if (!canonicallyEqual(record.target, installed.bundle.string())) {
      throw InstallFailure::invalid(contract::kPreparedMismatchMessage);
    }
    // The folder must sit directly beside the installed application.
    if (!canonicallyEqual(staging.parent_path().string(), installed.parent.string())) {
      throw InstallFailure::invalid(contract::kPreparedMismatchMessage);
    }
    if (!isBundleName(record.bundle)) throw InstallFailure::invalid(contract::kPreparedMismatchMessage);

    // Cheapest checks first; the inventory reads the whole tree and comes last.
    staged.verified.bundle = record.unpark(staging);
    const std::filesystem::path& candidate = staged.verified.bundle;
    work.checkCancelled();
    requireIdentity(candidate, installed, version);
    if (!installed.requirement) throw InstallFailure::invalid(contract::kSignatureChangedMessage);
    work.checkCancelled();
    requireSignature(candidate, *installed.requirement, record.cdhash);
    work.checkCancelled();
    if (const std::string digest = inventory(candidate, &work); !canonicallyEqual(digest, record.inventory)) {
      throw InstallFailure::invalid(contract::kPreparedChangedMessage)
          .withDetail("the inventory digest of " + candidate.string() + " is " + digest + ", the record says " +
                      record.inventory);
    }
    work.checkCancelled();
    // The record and the tree's metadata can be rewritten by whoever can write the parked
    // candidate; its content, modes and item set cannot be forged without the developer's
    // key. So the candidate is read once more in full, exactly as at extraction.
    requireValidCode(candidate, *installed.requirement, contract::kPreparedChangedMessage, nullptr,
                     &staged.verified.status);
    // Identity once more, now from the Info.plist that the status digest covers.
    requireIdentity(candidate, installed, version);
    work.checkCancelled();

    // The unpark rename, then everything on the candidate's volume.
    syncFile(staging.string());
    syncVolume((candidate / "Contents/Info.plist").string());
  } catch (...) {
    discardQuietly(*staged.staging);
    throw;
  }
  return staged;
}

StagedCandidate stagePrevious(const std::filesystem::path& staging, int64_t device, uint64_t inode,
                              const std::filesystem::path& target) {
  const InstalledApplication installed = inspectInstalled(target);
  if (!fitsInt32(device)) throw InstallFailure::invalid(contract::kIdentityChangedMessage);
  StagedCandidate staged{installed, std::make_unique<UpdateStaging>(staging, static_cast<int32_t>(device), inode), {}};
  const std::filesystem::path& folder = staged.staging->directory();
  if (!canonicallyEqual(folder.parent_path().string(), installed.parent.string())) {
    throw InstallFailure::invalid(contract::kPreviousChangedMessage)
        .withDetail(folder.string() + " is not beside " + installed.bundle.string());
  }
  if (!installed.requirement) throw InstallFailure::invalid(contract::kPreviousChangedMessage);
  staged.verified.bundle = folder / installed.bundle.filename();
  requireValidCode(staged.verified.bundle, requirementOfPrevious(staged.verified.bundle, installed),
                   contract::kPreviousChangedMessage, nullptr, &staged.verified.status);
  return staged;
}

}  // namespace mirelo::install
