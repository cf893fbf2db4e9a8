/*
 * Creates or takes over one hidden staging folder, pins it by device and inode, and removes it
 * only while its path still names that same folder. The creating constructor makes a randomly
 * named folder, forces mode 0700 and records what lstat reports. The adopting constructor checks a
 * recorded name and identity against the disk. isThisFolder is the identity test used by adoption
 * and by every cleanup pass, and the removed_, preserved_ and replaced_ flags decide whether
 * cleanup acts at all.
 */
#include "update-helper/staging/update_staging.h"

#include <cerrno>
#include <exception>
#include <limits>
#include <string>

#include "contract/failure_reasons.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/path_text.h"
#include "platform/pattern.h"
#include "platform/this_process.h"
#include "platform/uuid.h"
#include "update-helper/common/install_failure.h"

namespace mirelo {
namespace {

// Must stay the literal prefix in isStagingName's pattern, or a folder created here would be
// refused when it is adopted later.
constexpr const char* kNamePrefix = ".mirelo-update-";
constexpr mode_t kFolderMode = 0700;

}  // namespace

UpdateStaging::UpdateStaging(const std::filesystem::path& parent)
    : directory_(parent / (kNamePrefix + randomUuidText())) {
  const std::string path = directory_.string();
  if (path_text::hasNul(path)) throwErrno(EINVAL, "mkdir", path);
  if (const int error = fs::makeFolder(path, kFolderMode); error != 0) throwErrno(error, "mkdir", path);
  // mkdir's mode is filtered by the umask; the folder must be exactly owner-only.
  if (const int error = fs::setMode(path, kFolderMode); error != 0) throwErrno(error, "chmod", path);
  struct stat status {};
  try {
    status = fs::lstatPath(path);
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kCannotInspectFolderMessage).because(error);
  }
  // The device is known only once the folder exists, so the range check comes after mkdir; a
  // device of 0x80000000, for example, lands in the branch below.
  const std::optional<int32_t> device = recordableDevice(status.st_dev);
  if (!device) {
    // The folder could never be recorded and proven again later; take the empty folder away
    // (rmdir removes nothing else) and refuse.
    (void)fs::removeEmptyFolder(path);
    throwErrno(EOVERFLOW, "lstat", path);
  }
  device_ = *device;
  inode_ = status.st_ino;
}

UpdateStaging::UpdateStaging(const std::filesystem::path& directory, int32_t device, uint64_t inode)
    : directory_(path_text::withoutTrailingSeparator(directory)), device_(device), inode_(inode) {
  // The trailing separator was stripped first, so for "…/.mirelo-update-X/" filename() is the
  // folder's own name rather than empty; the name is checked before anything on disk is examined.
  if (!isStagingName(directory_.filename().string())) throw InstallFailure::invalid(contract::kUnexpectedFolderMessage);
  struct stat status {};
  try {
    status = fs::lstatPath(directory_.string());
  } catch (const std::system_error& error) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage).because(error);
  }
  // Any group or other bit refuses the folder: 0750 and 0701 both leave (mode & 077) nonzero.
  if (!isThisFolder(status) || status.st_uid != currentUserId() || (status.st_mode & 077) != 0) {
    throw InstallFailure::invalid(contract::kIdentityChangedMessage)
        .withDetail(directory_.string() + " is not the recorded folder, or not the user's own and private");
  }
}

bool UpdateStaging::isStagingName(std::string_view component) {
  // matchesWhole anchors both ends, so an extra prefix or suffix, lower-case hex or missing
  // hyphens all fail.
  static const Pattern kPattern(R"(\.mirelo-update-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})");
  return kPattern.matchesWhole(component);
}

std::optional<int32_t> UpdateStaging::recordableDevice(dev_t device) {
  // For example, 0x7FFFFFFF is kept, while 0x80000000 or (1 << 32) | 65024 gives nothing instead
  // of a truncated number.
  if (device > static_cast<dev_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  return static_cast<int32_t>(device);
}

bool UpdateStaging::isThisFolder(const struct stat& status) const {
  // A negative recorded device can never name a Linux device, whose numbers are unsigned.
  return S_ISDIR(status.st_mode) && device_ >= 0 && status.st_dev == static_cast<dev_t>(device_) &&
         static_cast<uint64_t>(status.st_ino) == inode_;
}

void UpdateStaging::removeFolder() const {
  if (removalForTesting_) {
    removalForTesting_(directory_);
    return;
  }
  fs::removeTree(directory_.string(),
                 fs::FileIdentity{static_cast<dev_t>(device_), static_cast<ino_t>(inode_)});
}

void UpdateStaging::cleanup(bool startupConfirmed) {
  // removed_ makes every later call a no-op, even if a folder with the same name appears again.
  if (removed_ || preserved_) return;
  // After the swap the folder holds the previous application, kept until the new one has
  // confirmed its start.
  if (replaced_ && !startupConfirmed) return;

  const std::string path = directory_.string();
  std::exception_ptr removalError;
  // With kRemovalAttempts at 4, the loop runs lstat five times but removes at most four times; the
  // last pass only checks whether the folder is finally gone.
  for (int attempt = 0; attempt <= kRemovalAttempts; ++attempt) {
    struct stat status {};
    try {
      status = fs::lstatPath(path);
    } catch (const std::system_error& error) {
      // ENOENT means the folder is gone, which counts as success; any other lstat failure is
      // reported instead.
      if (error.code().value() == ENOENT) {
        removed_ = true;
        return;
      }
      throw InstallFailure::invalid(contract::kCannotInspectFolderMessage).because(error);
    }
    // Checked before each removal, so a folder swapped in between attempts is refused rather than
    // removed.
    if (!isThisFolder(status)) {
      throw InstallFailure::invalid(contract::kIdentityChangedMessage).withDetail(path + " is not the recorded folder");
    }
    if (attempt == kRemovalAttempts) break;
    try {
      removeFolder();
    } catch (...) {
      // Only the latest failure is kept, and a later attempt that throws nothing does not clear
      // it.
      removalError = std::current_exception();
    }
  }
  // Reached only while the folder still exists after every attempt: the last removal error takes
  // precedence over the generic message.
  if (removalError) std::rethrow_exception(removalError);
  throw InstallFailure::invalid(contract::kCannotRemoveFolderMessage);
}

}  // namespace mirelo
