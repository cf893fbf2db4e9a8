#pragma once

// Which folder a session may adopt a background preparation from.

#include <filesystem>
#include <optional>
#include <string>

namespace mirelo {

// Whether `preparationDirectory` is the directory whose lock `heldLock` holds: the two
// "active.lock" files are one file. Waiting for that directory's lock would wait for ever.
bool isOwnWorkDirectory(const std::filesystem::path& preparationDirectory, int heldLock) noexcept;

// The preparation directory that a request names, links resolved, when it can hold a
// preparation for this session: an existing folder other than the session's own directory
// (`heldLock` holds its lock), in the same parent folder as `sessionDirectory`. Nothing
// otherwise: no lock file is created and no record taken from any other folder.
std::optional<std::filesystem::path> preparationDirectoryBeside(const std::string& prepared,
                                                                const std::filesystem::path& sessionDirectory,
                                                                int heldLock) noexcept;

}  // namespace mirelo
