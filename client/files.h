#pragma once

// The small file operations the client needs, each refusing symbolic links where a path
// must name the object itself: the base library's, in the forms the client uses.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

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

// The distribution's package manager's query tool, whose "-S PATH" exits 0 when an installed
// package holds PATH.
inline constexpr char kPackageQueryTool[] = "/usr/bin/dpkg-query";

// Whether a package of the distribution's package manager holds `path`, as its query tool
// says (about a tenth of a second). False when the tool is missing or fails, and for a path
// that it would read as a pattern (one with *, ?, [ or \\).
bool packageManagerHolds(const std::filesystem::path& path, const std::string& tool = kPackageQueryTool);

}  // namespace mirelo::client
