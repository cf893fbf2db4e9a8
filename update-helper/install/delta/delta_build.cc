/*
 * Builds a candidate bundle from a delta archive in four stages, writing each into the caller's
 * `stage` before it starts, so a thrown failure tells how far the build came. The archive is
 * unpacked into a hidden folder of the staging folder, and its manifest is decoded and tied to the
 * installed application by code-directory hash, with digests the manifest leaves out taken from
 * the base's sealed signature. applyDelta then builds beside the unpacked delta and records
 * checked digests that verifyCandidate reuses. isPassedOn decides which failures skip the fallback
 * to the full archive.
 */
#include "update-helper/install/delta/delta_build.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "codesign/codesign.h"
#include "contract/events.h"
#include "contract/failure_reasons.h"
#include "contract/text_table.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/install/archive_inspection.h"
#include "update-helper/install/delta/delta_apply.h"
#include "update-format/delta/delta_codec.h"
#include "update-format/delta/delta_manifest.h"
#include "update-helper/install/extraction.h"
#include "update-helper/install/volume.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo::delta {
namespace {

// The unpacked delta, beside the candidate inside the staging folder while it is built.
constexpr char kUnpackFolder[] = ".mirelo-delta";

// How far a build came, as the fallback event's stage.
constexpr contract::TextEntry<Stage> kStageNames[] = {
    {Stage::kInspection, contract::kStageDeltaInspection},
    {Stage::kApplication, contract::kStageDeltaApplication},
    {Stage::kVerification, contract::kStageDeltaVerification},
    {Stage::kRecording, contract::kStageDeltaRecording},
};

// Every mismatch in the delta's content is reported with the one invalid-delta message; only the
// detail tells the cases apart.
[[noreturn]] void invalid(const std::string& detail) {
  throw InstallFailure::invalid(contract::kInvalidDeltaMessage).withDetail(detail);
}

// Opens the staging folder by path, then proves by the opened descriptor's inode and device that
// it is the folder `into` recorded; a failure to open or stat counts the same as finding another
// folder.
UniqueFd openStaging(const UpdateStaging& into) {
  UniqueFd fd;
  try {
    fd = openFolder(into.directory().string(), false);
  } catch (const std::system_error&) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage);
  }
  const std::optional<struct stat> status = [&fd]() -> std::optional<struct stat> {
    try {
      return fs::statOf(fd.get());
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }();
  if (!status || static_cast<uint64_t>(status->st_ino) != into.inode() ||
      static_cast<int32_t>(status->st_dev) != into.device()) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage);
  }
  return fd;
}

uint64_t availableBytes(int fd) { return fs::availableBytes(fs::inspectVolume(fd, {})); }

// The manifest is opened below the unpacked folder and must be a regular file; decodeFrame streams
// it through `read`, appends each decoded piece to the text, and is given kMaxManifestBytes as its
// bound.
std::string readManifest(int unpackedFd) {
  UniqueFd fd;
  try {
    fd = openFileBeneath(unpackedFd, kManifestName);
  } catch (const std::system_error& error) {
    invalid(std::string("the delta has no readable ") + kManifestName + ": " + error.code().message());
  }
  const struct stat status = fs::statOf(fd.get());
  if (!S_ISREG(status.st_mode)) invalid(std::string(kManifestName) + " is not a regular file");
  std::string text;
  const Reader read = [&](char* buffer, size_t size) -> size_t { return fs::readSome(fd.get(), buffer, size); };
  decodeFrame(read, {}, kMaxManifestBytes, [&](const char* data, size_t size) { text.append(data, size); });
  return text;
}

}  // namespace

const char* stageName(Stage stage) { return contract::textOf(kStageNames, stage, contract::kStageDelta).data(); }

bool isPassedOn(const ChildProcesses& work, const std::exception_ptr& error) noexcept {
  // A cancelled `work` is passed on before the error is even looked at, whatever that error is.
  if (work.isCancelled()) return true;
  try {
    std::rethrow_exception(error);
  } catch (const InstallFailure& failure) {
    return failure.isCancelled() || failure.message() == contract::kCannotFlushVolumeMessage ||
           failure.message() == contract::kCannotFlushFileMessage;
  } catch (...) {
    // Any other failure is the delta's own: the archive may serve instead.
    return false;
  }
}

install::VerifiedCandidate buildFromDelta(ChildProcesses& work, const std::filesystem::path& delta, UpdateStaging& into,
                                          const InstalledApplication& installed, const std::string& version,
                                          Stage& stage) {
  stage = Stage::kInspection;
  const ArchiveContents contents = install::inspectArchive(work, delta);
  // An archive without a listing is refused along with one whose listing holds links, since with
  // no listing nothing shows that it holds none.
  if (!contents.listed || !contents.listed->links.empty()) invalid("the delta archive holds links");
  install::unpackArchive(work, delta, contents, into, kUnpackFolder);
  const UniqueFd staging = openStaging(into);
  const std::string unpackedPath = std::string(kUnpackFolder) + "/" + contents.bundle;
  // The unpack folder's device and inode are taken now, so that removeTree later removes the
  // folder by this identity.
  const std::optional<struct stat> unpackedStatus = fs::tryStatAt(staging.get(), kUnpackFolder);
  if (!unpackedStatus) throwErrno("fstatat");
  const fs::FileIdentity unpackedIdentity{unpackedStatus->st_dev, unpackedStatus->st_ino};
  UniqueFd unpacked = openFolderBeneath(staging.get(), unpackedPath);

  DeltaManifest manifest = decodeManifest(readManifest(unpacked.get()));
  if (manifest.bundle != contents.bundle) invalid("the manifest names another bundle than the archive holds");
  {
    // The base's code directory, known by its hash, vouches for the digests of unchanged
    // items that the manifest leaves out.
    std::optional<codesign::StaticCode> base;
    try {
      base.emplace(codesign::StaticCode::createWithPath(installed.bundle));
    } catch (const InstallFailure&) {
      throw InstallFailure::invalid(contract::kOtherDeltaBaseMessage);
    }
    if (install::codeHash(*base) != manifest.base) throw InstallFailure::invalid(contract::kOtherDeltaBaseMessage);
    // Sealed digests are read from the base's signature only when some unchanged file declares no
    // digest of its own.
    const bool leftOut = std::any_of(manifest.items.begin(), manifest.items.end(), [](const DeltaItem& item) {
      return item.kind == ItemKind::kFile && item.source == Source::kUnchanged && item.sha256.empty();
    });
    if (leftOut) {
      std::map<std::string, Sha256Digest> sealed;
      try {
        sealed = base->sealedFileDigests();
      } catch (const InstallFailure& error) {
        invalid(std::string("the base's signature cannot vouch for its items: ") + error.what());
      }
      resolveSealed(manifest, sealed);
    }
  }
  // The declared sizes are summed in 64 bits; a total that wraps, such as two items of 2^63 bytes,
  // cannot fit on any volume and is reported as no space.
  uint64_t declared = 0;
  for (const DeltaItem& item : manifest.items) {
    if (__builtin_add_overflow(declared, item.size, &declared)) throw InstallFailure::noSpace();
  }
  install::requireSpace(installed.parent, declared);

  stage = Stage::kApplication;
  UniqueFd base;
  try {
    // The installed bundle is opened again and must still have the identity recorded for it, so a
    // bundle swapped in since then is refused as another base.
    base = openFolder(installed.bundle.string(), false);
  } catch (const std::system_error&) {
    throw InstallFailure::invalid(contract::kOtherDeltaBaseMessage);
  }
  const struct stat baseStatus = fs::statOf(base.get());
  if (fs::FileIdentity{baseStatus.st_dev, baseStatus.st_ino} != installed.identity) {
    throw InstallFailure::invalid(contract::kOtherDeltaBaseMessage);
  }
  // The volume may fill while the bundle is built (the preparation shares it): stop at
  // half of what was free, or at the reserve, whichever leaves more.
  const uint64_t floor = std::min<uint64_t>(install::kSpaceReserve, availableBytes(staging.get()) / 2);
  const int stagingFd = staging.get();
  // Checks cancellation first, then free space; it holds `work` by reference, so it may be called
  // only while this call runs.
  const std::function<void()> watch = [&work, stagingFd, floor] {
    work.checkCancelled();
    if (availableBytes(stagingFd) < floor) {
      throw InstallFailure::noSpace().withDetail("the volume filled up while a delta was applied");
    }
  };
  // The digests of what was built and checked, so that the signature check reads no file
  // twice.
  codesign::KnownDigests known;
  applyDelta(manifest, base.get(), unpacked.get(), staging.get(), watch, &known);
  unpacked.reset();
  try {
    fs::removeTree((into.directory() / kUnpackFolder).string(), unpackedIdentity);
  } catch (const std::system_error&) {
    // A staging folder that holds anything but the candidate cannot be parked or adopted;
    // failing here keeps that from ever happening.
    throw InstallFailure::invalid(contract::kIdentityChangedMessage);
  }

  stage = Stage::kVerification;
  install::VerifiedCandidate verified{into.directory() / manifest.bundle, {}};
  // The digests recorded while the bundle was built let the signature check skip reading those
  // files again.
  verified.status = install::verifyCandidate(work, verified.bundle, into, installed, version, &known);
  // Beyond the checks of an extracted candidate, the built bundle's code-directory hash must be
  // the manifest's declared target.
  if (install::inspectCodeHash(verified.bundle) != manifest.target) {
    throw InstallFailure::invalid(contract::kDeltaTargetMismatchMessage);
  }
  stage = Stage::kRecording;
  return verified;
}

}  // namespace mirelo::delta
