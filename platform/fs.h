#pragma once

// The file-system layer of the update helper on Linux: volume facts, whole-volume flushes,
// renames that refuse to replace or that exchange, a tree removal that never follows a
// symbolic link, the one crash-safe file writer and the one small-file read (walks are
// platform/tree.h, path text is platform/path_text.h). Every failure is a std::system_error
// carrying the errno of the call that failed, the call and the path it concerned
// (platform/errno_error.h); nothing here prints.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unique_fd.h"

namespace mirelo::fs {

// What statfs reports about the volume that holds a path.
struct VolumeInfo {
  // The file-system type (statfs f_type).
  int64_t type = 0;
  // The unit in which `blocksAvailable` counts (f_frsize, or f_bsize where that is 0).
  uint64_t blockSize = 0;
  // Blocks available to an unprivileged user (f_bavail).
  uint64_t blocksAvailable = 0;
  // Mounted read-only (ST_RDONLY in f_flags).
  bool readOnly = false;
};

// statfs on `path` (links followed). Throws the errno of statfs.
VolumeInfo inspectVolume(const std::string& path);

// Whether a volume of this statfs f_type can hold an update: a local file system whose
// renames are atomic and that supports exchanging two entries (ext2/3/4, xfs, btrfs, f2fs,
// tmpfs). Network, FUSE, overlay, FAT-family and pseudo file systems are not.
bool isAtomicExchangeVolume(int64_t type);

// The name of a volume of this statfs f_type that is made from an image file and read-only
// by nature (squashfs, iso9660, erofs, cramfs, udf); empty for any other.
std::string_view imageVolumeName(int64_t type);

// Forces everything written to the file system that holds `fd` (opened from `path`) out to
// stable storage (syncfs). Throws the errno of syncfs.
void flushVolume(int fd, std::string_view path);

// Renames `from` to `to`, failing with EEXIST when `to` exists (renameat2 RENAME_NOREPLACE).
void renameNoReplace(const std::string& from, const std::string& to);
// Exchanges the entries `a` and `b` atomically; both must exist on one file system
// (renameat2 RENAME_EXCHANGE).
void renameExchange(const std::string& a, const std::string& b);

// lstat of `path` itself (a final link is not followed). Throws the errno of lstat.
struct stat lstatPath(const std::string& path);

// The identity of a file: device and inode, as lstat reports them, compared in full.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Whether `after` shows the same file as `before` with nothing changed in between: the same
// device, inode and size, and the same modification and change times. Any write to a file, or
// a change of its mode, moves its change time, which an unprivileged process cannot set back.
inline bool unchangedSince(const struct stat& before, const struct stat& after) {
  const auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
         same(before.st_mtim, after.st_mtim) && same(before.st_ctim, after.st_ctim);
}

// Returns once the clock that stamps files' change times has passed `newest`: every change
// made from then on gets a later change time. (Kernels before 6.13 stamp from a clock that
// moves once per scheduler tick, so a change right after a status was read could carry the
// very time that status shows.) Waits one tick at the most.
void waitUntilTimesPass(const struct timespec& newest);

// Whether the regular file `name` in the open folder `folderFd`, which an lstat just saw as
// `status`, is open for writing anywhere on the system at this moment (a descriptor or a
// shared mapping opened for writing). Answered with a read lease, which the kernel grants
// only to a file that nobody has open for writing: kNo when the lease was granted (and given
// back at once), kYes when it was refused for that reason, kUnknown when the file system or
// the file's owner allows no lease here. A writer that opens the file in the moment the
// lease is held waits for its return; its notice (SIGURG, ignored by default) is dropped.
// Throws the errno of opening the file, and ESTALE when what opened is not `status`'s file.
enum class OpenForWriting { kNo, kYes, kUnknown };
OpenForWriting openForWriting(int folderFd, const char* name, const struct stat& status);

// The identity of what `path` names itself (lstat: a link is not followed); nothing when it
// cannot be examined.
std::optional<FileIdentity> identityOf(const std::string& path) noexcept;

// Whether stat of `path` (links followed) succeeds.
bool exists(const std::string& path) noexcept;
// 0 when lstat of `path` succeeds, else its errno.
int lstatError(const std::string& path) noexcept;

// stat of `path`, links followed. Throws the errno of stat.
struct stat statPath(const std::string& path);
// fstat of the open file `fd` (opened from `path`, which only names it in an error).
// Throws the errno of fstat.
struct stat statOf(int fd, std::string_view path = {});
// The same without throwing: nothing, errno set.
std::optional<struct stat> tryStatOf(int fd) noexcept;

// 0 when this process may write into `path` (access W_OK, links followed), else the errno.
int writeAccess(const std::string& path) noexcept;

// Flushes the folder `path` (fsync), opened with O_DIRECTORY and never through a final link,
// so its entries (a rename into it, a removal from it) are durable. Throws the errno of open
// or fsync with the path.
void flushFolder(const std::string& path);
// Flushes the open file `fd` (fsync). Throws the errno of fsync, naming `path`.
void flushFile(int fd, std::string_view path);

// Opens the folder `name` of the open folder `folderFd` for reading, never through a link
// (O_DIRECTORY, O_NOFOLLOW). Throws the errno of openat, naming `name`.
UniqueFd openFolderAt(int folderFd, const std::string& name);
// The same without throwing: an invalid descriptor, errno left as openat set it.
UniqueFd tryOpenFolderAt(int folderFd, const std::string& name) noexcept;

// The names in the open folder `folderFd` without "." and "..", sorted, read from its start
// through a descriptor of its own (the caller's stays where it was). Throws the errno of the
// duplication ("dup") or of fdopendir.
std::vector<std::string> listNames(int folderFd);

// Each of these makes one change and returns 0 or its errno: mkdir (the mode is filtered by
// the umask), mkdirat, symlinkat (`target` is stored as it is), chmod (links followed),
// fchmod, fchmodat (links followed; the *at calls take names relative to `folderFd`), and
// rmdir of an empty folder.
int makeFolder(const std::string& path, mode_t mode) noexcept;
int makeFolderAt(int folderFd, const std::string& name, mode_t mode) noexcept;
int makeLinkAt(const std::string& target, int folderFd, const std::string& name) noexcept;
int setMode(const std::string& path, mode_t mode) noexcept;
int setModeOf(int fd, mode_t mode) noexcept;
int setModeAt(int folderFd, const std::string& name, mode_t mode) noexcept;
int removeEmptyFolder(const std::string& path) noexcept;
// Removes the file `path` (unlink; a final link is removed itself). 0 or the errno.
int removeFile(const std::string& path) noexcept;
// Removes the entry `name` of the open folder `folderFd` that is not a folder (unlinkat).
// 0 or the errno.
int removeFileAt(int folderFd, const std::string& name) noexcept;
// Renames `from` to `to`, replacing what `to` names (rename). 0 or the errno.
int renameReplacing(const std::string& from, const std::string& to) noexcept;

// fstatat of `relative` below the open folder `folderFd`, a final link not followed. Throws
// the errno of fstatat, naming `relative`; the try form gives nothing, errno set.
struct stat statAt(int folderFd, const std::string& relative);
std::optional<struct stat> tryStatAt(int folderFd, const std::string& relative) noexcept;

// The target of the link `name` in the open folder `folderFd`, however long. Throws the errno
// of readlinkat, naming `path` when given.
std::string readLinkAt(int folderFd, const char* name, std::string_view path = {});

// Opens the entry `name` of the open folder `folderFd` read-only, never through a link and
// never blocking (a named pipe) or becoming a controlling terminal. An invalid descriptor
// with errno set when it cannot be opened.
UniqueFd tryOpenFileAt(int folderFd, const std::string& name) noexcept;
// Another descriptor of the open file `fd` (close-on-exec, the lowest number free). An invalid
// descriptor with errno set when none can be made.
UniqueFd tryDuplicate(int fd) noexcept;
// Another descriptor of the open folder `folderFd`, opened for reading from its start
// (openat "."). Throws the errno of openat, naming `what`.
UniqueFd reopenFolder(int folderFd, std::string_view what = {});
// Creates the file `name` in the open folder `folderFd` for reading and writing, only if
// nothing has that name (O_EXCL, never through a link), with `mode` filtered by the umask.
// An invalid descriptor with errno set when it cannot be created.
UniqueFd tryCreateFileAt(int folderFd, const std::string& name, mode_t mode) noexcept;
// The same for `path`, opened for writing only.
UniqueFd tryCreateFile(const std::string& path, mode_t mode) noexcept;
// Opens `path` read-only (links followed). An invalid descriptor with errno set on failure.
UniqueFd tryOpenReadOnly(const std::string& path) noexcept;

// Reads up to `size` bytes (read; interruptions repeated) and returns how many; 0 at the end.
// Throws the errno of read.
size_t readSome(int fd, char* buffer, size_t size);
// The same at `offset` (pread), without moving the file's offset. Throws the errno of pread.
size_t readSomeAt(int fd, char* buffer, size_t size, uint64_t offset);
// Makes the file `fd` `size` bytes long (ftruncate): what was never written reads as zeros
// and takes no room on the volume until it is written. 0, or the errno.
int setSize(int fd, uint64_t size) noexcept;
// Writes all of `bytes` (write until done, interruptions repeated). 0, or the errno of the
// write that failed; what came before it stays written.
int writeAll(int fd, std::string_view bytes) noexcept;

// The same for the volume that holds the open file `fd` (fstatfs). Throws the errno of
// fstatfs, naming `what`.
VolumeInfo inspectVolume(int fd, std::string_view what);
// The bytes available on a volume to an unprivileged user, UINT64_MAX when they do not fit.
uint64_t availableBytes(const VolumeInfo& volume) noexcept;

// Opens `path` for appending (O_WRONLY | O_APPEND), creating it with `mode` if missing,
// never through a final link and non-blocking, so that a named pipe put there cannot stall
// the caller. Throws the errno of open with the path.
UniqueFd openForAppend(const std::string& path, mode_t mode);
// Adds `bytes` to the file `fd` opened for appending with a single write, so that writers
// that share the file never interleave inside it. Throws the errno of write, naming `path`.
void appendOnce(int fd, std::string_view bytes, std::string_view path);

// Renames `from` to `to` inside the open folder `folderFd`, failing with EEXIST when `to`
// exists (renameat2 RENAME_NOREPLACE). 0 or the errno.
int renameNoReplaceAt(int folderFd, const std::string& from, const std::string& to) noexcept;

// Removes the folder `path` and everything in it without ever following a symbolic link:
// each folder is opened with O_NOFOLLOW | O_DIRECTORY and its entries are removed with
// unlinkat relative to that descriptor, so a folder swapped for a link midway is never
// walked through; a link inside is removed itself. When `expected` is given, the opened
// folder must have that identity, or nothing is removed and the call fails with ESTALE.
// Folders on another device (mount points) are not descended into and fail the removal
// with EXDEV. A folder of the caller's own that denies its owner any access (mode 000 or
// 0500 from an archive) gets full owner access back before it is opened and emptied,
// through a descriptor that pins it, so whatever the helper extracted can always be
// removed. Removal goes on past a failed entry and throws the first error at the end, naming
// that entry by its path; a path that does not exist throws ENOENT, one that names a link or
// a file throws ENOTDIR and nothing is removed.
// Holds one descriptor per level of nesting, so a tree nested deeper than the descriptor
// limit fails with EMFILE and stays in part.
void removeTree(const std::string& path, const std::optional<FileIdentity>& expected = std::nullopt);

// The one crash-safe replacement of a file. A reader sees either the old file, no file or
// the complete new one: the bytes go to a new temporary file in the same folder (created
// exclusively, never through a link), which is flushed, renamed over the destination, and
// the folder is flushed too (opened by its path, never through a final link). The temporary
// file is removed on every failure before the rename; a failure of the last folder flush is
// reported although the new file is already in place.
enum class AtomicWriteStep {
  kWrite,        // the folder, the temporary file, its mode or its bytes: nothing changed
  kFlushFile,    // fsync of the temporary file, which is removed again: nothing changed
  kRename,       // the rename over the destination, temporary file removed: nothing changed
  kOpenFolder,   // opening the folder for its flush: the new file is in place
  kFlushFolder,  // fsync of the folder: the new file is in place
};
struct AtomicWriteOptions {
  // The temporary file's name is this prefix and a new UUID; when empty, it is
  // "." + the destination's name + "." + UUID + ".tmp".
  std::string temporaryPrefix;
  // The new file's permission bits, filtered by the umask as for open(2)...
  mode_t mode = 0666;
  // ...or exactly these bits, whatever the umask.
  bool exactMode = false;
  // When given, receives the step at which a failed write stopped (left alone on success).
  AtomicWriteStep* failedStep = nullptr;
  // When false, neither the file nor the folder is flushed: the replacement is still whole
  // for every reader, but a power cut may lose it (for a file that must not become durable
  // before other changes do).
  bool flush = true;
};

// Replaces the file `path` with `data` as described above. Throws std::system_error with the
// errno of the failed call and the file it concerned; `options.failedStep` tells how far the
// write had come.
void writeFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options);
// The same with a temporary name of the default form and `mode` filtered by the umask.
void writeFileAtomically(const std::string& path, std::string_view data, mode_t mode = 0666);

// Reads the whole of the regular file `path` if it holds at most `limit` bytes. The final
// component is never followed (ELOOP for a link), and nothing but a regular file is opened:
// lstat is asked first and the opened file must still be that very file (EINVAL for any
// other kind, or when the entry was swapped in between). A file larger than `limit`, also
// one that grows past it while being read, fails with EFBIG. Opened non-blocking, so a named
// pipe can never stall the caller. Throws std::system_error with the errno otherwise.
std::string readSmallFile(const std::string& path, size_t limit);
// The same for the entry `name` of the open folder `folderFd`, opened at once (O_NOFOLLOW,
// non-blocking): ELOOP for a link, EINVAL for anything but a regular file (or a name with a
// NUL byte), EFBIG past `limit`.
std::string readSmallFileAt(int folderFd, const std::string& name, size_t limit);

// Reads `path` (links followed, opened non-blocking) from its start until its end, or until
// more than `limit` bytes have come (the text then holds more than `limit` bytes: a caller
// tells a file too large by its size). With `wouldBlockEnds`, a read that would block (a named
// pipe with nothing in it) ends the text; otherwise it fails with EAGAIN. Throws the errno of
// open or read, naming no path.
std::string readAtMost(const std::string& path, size_t limit, bool wouldBlockEnds);

// Opens `path` read-only without following a final link (O_NOFOLLOW, non-blocking so that a
// named pipe cannot stall the caller). Throws the errno of open.
UniqueFd openNoFollow(const std::string& path);
// Opens `path` read-only, links followed (non-blocking, never as a controlling terminal): a
// path that only selects what to act on, as a volume to flush. Throws the errno of open.
UniqueFd openFollowing(const std::string& path);

}  // namespace mirelo::fs
