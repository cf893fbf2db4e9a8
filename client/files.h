#pragma once

// The small file operations the client needs, each refusing symbolic links where a path
// must name the object itself: the base library's, in the forms the client uses.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace mirelo::client {

// A fresh random UUID in lower-case canonical form (36 characters).
std::string newUuid();

// Replaces `folder`/`name` crash-safely: the bytes go to ".pending-<UUID>" in the same folder,
// which is flushed and renamed over the destination, and the folder is flushed after the
// rename. A reader sees the old file, no file, or the whole new one, never a part; the
// temporary is removed on every failure. Throws std::system_error.
void replaceFile(const std::filesystem::path& folder, const std::string& name, const std::string& content);

// The whole content of a regular file of at most `limit` bytes, opened without following a
// final link; nothing when the path is missing, a link, not a regular file, too large or
// unreadable. Never throws for these.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit);

// Device and inode of a path as lstat reports them; nothing when lstat fails.
using FileIdentity = mirelo::fs::FileIdentity;
using mirelo::fs::identityOf;

// True when `path` is a folder itself (lstat: not a link to one). When lstat fails,
// `failure`, if given, receives its error (ENOENT, ENOTDIR, EACCES...).
bool isRealFolder(const std::filesystem::path& path, std::error_code* failure = nullptr);

// Where the distribution's package manager lists the files of each installed package, one
// "<package>.list" per package, a path per line.
inline constexpr char kPackageFileLists[] = "/var/lib/dpkg/info";

// The package whose file list in `lists` (kPackageFileLists) holds one of `paths` as a line
// of its own, without its ":<architecture>"; nothing when none does or the lists cannot be
// read. Lists larger than 64 MiB are passed over.
std::optional<std::string> packageOwning(const std::filesystem::path& lists, const std::vector<std::string>& paths);

}  // namespace mirelo::client
