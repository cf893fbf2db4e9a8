#include "update-helper/install/extraction.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "codesign/codesign.h"
#include "contract/failure_reasons.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/tree.h"
#include "update-helper/common/install_failure.h"
#include "update-helper/install/volume.h"
#include "update-helper/staging/child_processes.h"
#include "update-helper/staging/update_staging.h"

namespace mirelo::install {
namespace {

const char kExtractionTool[] = "/usr/bin/unzip";

// The cancellation flag is polled once per this many flushed files.
constexpr size_t kFilesPerCheckpoint = 256;


// Returns the candidate's status digest taken right before the check.
std::string requireValidSignature(const std::filesystem::path& candidate, const InstalledApplication& installed,
                                  const codesign::KnownDigests* known) {
  // Without the installed application's requirement nothing could be satisfied.
  if (!installed.requirement) throw InstallFailure::invalid(contract::kSignatureMismatchMessage);
  std::string status;
  requireValidCode(candidate, *installed.requirement, contract::kSignatureMismatchMessage, known, &status);
  return status;
}

// Opened relative to the folder that the walk holds open, so neither the last component
// nor any folder above it can be a link. Without `flush` the file is only opened: see
// writeOutVolume.
void flushFileAt(int folderFd, const char* name, const std::string& path, bool flush) {
  const UniqueFd fd = fs::tryOpenFileAt(folderFd, name);
  if (!fd) throw InstallFailure::invalid(contract::kCannotOpenFileMessage).because(errnoError(errno, "openat", path));
  if (!flush) return;
  try {
    fs::flushFile(fd.get(), path);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotFlushFileMessage).because(error);
  }
}

void flushFolder(const std::string& path, bool flush) {
  if (flush) {
    syncFile(path);
    return;
  }
  try {
    const UniqueFd opened = fs::openNoFollow(path);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotOpenFileMessage).because(error);
  }
}

// One flush of the whole volume writes the extraction out in a single pass: every file and
// folder of the candidate is then durable, data and names, and nothing writes to them
// before the walk that follows. So after it the walk only opens each item (which still
// refuses what cannot be opened, and polls for cancellation as before) and flushes none:
// such an fsync would find nothing to write, yet still costs tens of microseconds a file
// (on ext4 it can send a cache flush of its own to the device); see the stage benchmarks
// in bench/prepare_bench.cc. The power-cut campaign (testing/power_cut.py) finds every
// crash state of ext4, xfs and btrfs whole without them.
// Returns false when the folder cannot be opened: then each item is flushed on its own.
// A failed flush is a failure: the kernel reports a write-back error to one flush of the
// volume only, so flushes that followed would succeed although the data never reached the disk.
bool writeOutVolume(const std::filesystem::path& folder) {
  UniqueFd fd;
  try {
    fd = fs::openNoFollow(folder.string());
  } catch (const std::system_error&) {
    return false;
  }
  try {
    fs::flushVolume(fd.get(), folder.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotFlushVolumeMessage).because(error);
  }
  return true;
}

// Beyond what the entries declare, this much more may be written before a lying archive
// is looked at more closely (folders, and blocks that files do not fill).
constexpr uint64_t kWriteSlack = 64u << 20;

// The staging folder, opened and proved to be the folder that `into` created.
UniqueFd openStaging(const UpdateStaging& into) {
  UniqueFd fd;
  try {
    fd = openFolder(into.directory().string(), false);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage).because(error);
  }
  struct stat status;
  try {
    status = fs::statOf(fd.get(), into.directory().string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage).because(error);
  }
  if (!into.isThisFolder(status)) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage)
        .withDetail(into.directory().string() + " is another folder now");
  }
  return fd;
}

// The staging folder's path must still name the folder that was extracted into.
void requireStagingIdentity(const UpdateStaging& into) {
  struct stat status;
  try {
    status = fs::lstatPath(into.directory().string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage).because(error);
  }
  if (!into.isThisFolder(status)) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage)
        .withDetail(into.directory().string() + " is another folder now");
  }
}

uint64_t availableBytes(int folderFd) { return fs::availableBytes(fs::inspectVolume(folderFd, "the staging folder")); }

// The bytes that the files and links below `folderFd` hold.
uint64_t writtenBytes(int folderFd) {
  UniqueFd root = fs::reopenFolder(folderFd, "the staging folder");
  uint64_t total = 0;
  TreeWalk walk(std::move(root), true);
  while (const WalkEntry* entry = walk.next()) {
    if (entry->statError == 0 && !entry->isDirectory()) total += static_cast<uint64_t>(entry->status.st_size);
  }
  return total;
}

// Watches an extraction while unzip runs: it stops when the volume's free space falls below
// the reserve, or when more is written than the archive declared (a size that lies makes
// unzip inflate an entry far past it). Free space is read cheaply each time; the written
// bytes are counted only once the volume has lost more than the declared total.
class ExtractionWatch {
 public:
  // On a volume that had less than twice the reserve free to begin with (an install built
  // from an archive checks no space first), the floor is half of what was free.
  ExtractionWatch(int stagingFd, uint64_t declared)
      : stagingFd_(stagingFd), declared_(declared), startAvailable_(availableBytes(stagingFd)),
        floor_(std::min<uint64_t>(kSpaceReserve, startAvailable_ / 2)) {}

  void operator()() const {
    const uint64_t available = availableBytes(stagingFd_);
    if (available < floor_) {
      throw InstallFailure::noSpace().withDetail("the volume fell to " + std::to_string(available) +
                                                 " free bytes while the archive was extracted");
    }
    const uint64_t used = startAvailable_ > available ? startAvailable_ - available : 0;
    if (used > declared_ && used - declared_ > kWriteSlack && writtenBytes(stagingFd_) > declared_) {
      throw InstallFailure::invalid(contract::kInvalidArchiveMessage);
    }
  }

 private:
  int stagingFd_;
  uint64_t declared_;
  uint64_t startAvailable_;
  uint64_t floor_;
};

// Pieces of an entry name, as unzip places it: empty pieces and "." dropped.
std::string normalised(std::string_view name) {
  std::string result;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view piece = name.substr(start, slash - start);
    if (!piece.empty() && piece != ".") {
      if (!result.empty()) result += '/';
      result += piece;
    }
    start = slash + 1;
  }
  return result;
}

// What unzip made must be what the inspection saw: the inspected bundle, and below it only
// files, folders and the links that the listing declared (a link that the listing hid
// would otherwise go unchecked by the archive rules), holding no more bytes than the listing
// declared (contents that no inspection listed declare nothing to compare). The watch stops a size that lies by far while unzip runs, but it looks only now
// and then: an unzip that ends between two looks, or a lie within the watch's slack, is
// caught here, by the exact count.
void requireListedShape(int stagingFd, const std::string& root, const std::string& bundle,
                        const ArchiveListing* listed, uint64_t declaredBytes) {
  UniqueFd rootFd;
  try {
    rootFd = openFolderBeneath(stagingFd, root);
  } catch (const std::system_error& error) {
    // Without the inspected bundle there is no candidate whose identity could be shown.
    throw InstallFailure::invalid(contract::kIdentityMismatchMessage).because(error);
  }
  std::set<std::string> links;
  if (listed) {
    for (const std::string& link : listed->links) links.insert(normalised(link));
  }
  uint64_t written = 0;
  TreeWalk walk(std::move(rootFd), false);
  while (const WalkEntry* entry = walk.next()) {
    if (entry->statError != 0) throwErrno(entry->statError, "lstat", bundle + "/" + entry->path);
    if (entry->isRegularFile()) written += static_cast<uint64_t>(entry->status.st_size);
    if (entry->isLink()) {
      if (listed && links.count(bundle + "/" + entry->path) == 0) {
        throw InstallFailure::invalid(contract::kUnsafeEntryMessage)
            .withDetail(bundle + "/" + entry->path + " is a link that the archive's listing did not show");
      }
    } else if (!entry->isDirectory() && !entry->isRegularFile()) {
      throw InstallFailure::invalid(contract::kUnsafeEntryMessage)
          .withDetail(bundle + "/" + entry->path + " is neither a file, a folder nor a link");
    }
  }
  if (listed && written > declaredBytes) {
    throw InstallFailure::invalid(contract::kInvalidArchiveMessage)
        .withDetail("the archive's entries declare " + std::to_string(declaredBytes) + " bytes, but unpacking them wrote " +
                    std::to_string(written) + ": an entry's size is false; build the archive again");
  }
}

}  // namespace

void unpackArchive(ChildProcesses& work, const std::filesystem::path& archive, const ArchiveContents& contents,
                   UpdateStaging& into, const std::string& folder) {
  const OpenedArchive opened = openArchive(archive);
  if (contents.listed && !(contents.listed->archive == opened.fingerprint)) {
    throw InstallFailure::invalid(contract::kInvalidArchiveMessage);
  }
  // unzip works in the staging folder itself, by descriptor, with a relative destination:
  // whoever can rename entries of the applications folder cannot redirect it.
  const UniqueFd staging = openStaging(into);
  ChildOptions options;
  options.workingFolderFd = staging.get();
  options.watch = ExtractionWatch(staging.get(), contents.bytes);
  // Never prompts (-n keeps what exists), restores links and modes.
  runChild(work, kExtractionTool, {"-qq", "-n", opened.toolPath, "-d", folder}, options);
  const std::string root = folder == "." ? contents.bundle : folder + "/" + contents.bundle;
  requireListedShape(staging.get(), root, contents.bundle, contents.listed ? &*contents.listed : nullptr,
                     contents.bytes);
}

VerifiedCandidate extract(ChildProcesses& work, const std::filesystem::path& archive, const ArchiveContents& contents,
                          UpdateStaging& into, const InstalledApplication& installed, const std::string& version) {
  unpackArchive(work, archive, contents, into, ".");
  VerifiedCandidate verified{into.directory() / contents.bundle, {}};
  verified.status = verifyCandidate(work, verified.bundle, into, installed, version);
  return verified;
}

std::string verifyCandidate(ChildProcesses& work, const std::filesystem::path& candidate, UpdateStaging& into,
                            const InstalledApplication& installed, const std::string& version,
                            const codesign::KnownDigests* known) {
  requireStagingIdentity(into);
  requireIdentity(candidate, installed, version);
  requireStagingIdentity(into);
  std::string status = requireValidSignature(candidate, installed, known);
  // Identity once more, now from the Info.plist that the status digest covers.
  requireIdentity(candidate, installed, version);
  work.checkCancelled();
  requireStagingIdentity(into);
  const bool flushEach = !writeOutVolume(into.directory());

  // Folders are flushed after everything inside them, the candidate last.
  std::vector<std::string> folders = {candidate.string()};
  size_t flushed = 0;
  TreeWalk walk(openFolder(candidate.string(), false), true);
  while (const WalkEntry* entry = walk.next()) {
    if (entry->statError != 0) throwErrno(entry->statError, "lstat", candidate.string() + "/" + entry->path);
    if (entry->isDirectory()) {
      folders.push_back(candidate.string() + "/" + entry->path);
    } else if (entry->isRegularFile()) {
      flushFileAt(entry->parentFd, entry->name, candidate.string() + "/" + entry->path, flushEach);
      if (++flushed % kFilesPerCheckpoint == 0) work.checkCancelled();
    }
  }
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) flushFolder(*folder, flushEach);

  requireStagingIdentity(into);
  syncFile(into.directory().string());
  syncFile(installed.parent.string());
  syncVolume((candidate / "Contents/Info.plist").string());
  return status;
}

}  // namespace mirelo::install
