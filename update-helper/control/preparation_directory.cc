#include "update-helper/control/preparation_directory.h"

#include <optional>

#include "contract/work_directory.h"
#include "platform/fs.h"
#include "platform/path_text.h"

namespace mirelo {

bool isOwnWorkDirectory(const std::filesystem::path& preparationDirectory, int heldLock) noexcept {
  try {
    const struct stat held = fs::statOf(heldLock);
    const struct stat other = fs::lstatPath((preparationDirectory / contract::kLockFile).string());
    return held.st_dev == other.st_dev && held.st_ino == other.st_ino;
  } catch (...) {
    // A lock file that cannot be looked at is not proven to be this session's own.
    return false;
  }
}

std::optional<std::filesystem::path> preparationDirectoryBeside(const std::string& prepared,
                                                                const std::filesystem::path& sessionDirectory,
                                                                int heldLock) noexcept {
  try {
    if (prepared.empty() || path_text::hasNul(prepared)) return std::nullopt;
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(prepared, error);
    if (error) return std::nullopt;
    const std::filesystem::path session = std::filesystem::canonical(sessionDirectory, error);
    if (error) return std::nullopt;
    if (!S_ISDIR(fs::lstatPath(folder.string()).st_mode)) return std::nullopt;
    const struct stat folderParent = fs::statPath(folder.parent_path().string());
    const struct stat sessionParent = fs::statPath(session.parent_path().string());
    if (folderParent.st_dev != sessionParent.st_dev || folderParent.st_ino != sessionParent.st_ino) return std::nullopt;
    if (isOwnWorkDirectory(folder, heldLock)) return std::nullopt;
    return folder;
  } catch (...) {
    // A folder that cannot be proven to lie beside the session holds no preparation for it.
    return std::nullopt;
  }
}

}  // namespace mirelo
