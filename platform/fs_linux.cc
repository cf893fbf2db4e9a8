#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/errno_error.h"
#include "platform/path_text.h"
#include "platform/uuid.h"

namespace mirelo::fs {
namespace {

// A path with a NUL byte would be cut short by every system call and name something else.
void requireNoNul(const std::string& path, const char* operation) {
  if (path_text::hasNul(path)) throwErrno(EINVAL, operation, path);
}

using path_text::splitLastComponent;

// Opens the folder that holds `path` and checks that the last component can name an entry
// of its own (not "", "." or ".."), so that operations relative to it never leave it. With
// `pathOnly` the descriptor serves only as the base of *at calls, so the folder need not be
// readable; without it the folder can be flushed.
std::pair<UniqueFd, std::string> openContainingFolder(const std::string& path, bool pathOnly) {
  requireNoNul(path, "open");
  auto [folder, name] = splitLastComponent(path);
  if (name.empty() || name == "." || name == ".." || name == "/") throwErrno(EINVAL, "open", path);
  UniqueFd fd(::open(folder.c_str(), (pathOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throwErrno("open", folder);
  return {std::move(fd), std::move(name)};
}

// The names in the folder `fd` (called `name` in errors), without "." and "..". The folder's
// own offset is not moved.
std::vector<std::string> listFolder(int fd, std::string_view name) {
  UniqueFd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) throwErrno("openat", name);
  DIR* dir = ::fdopendir(copy.get());
  if (dir == nullptr) throwErrno("fdopendir", name);
  copy.release();  // the DIR owns it now
  std::vector<std::string> names;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (error != 0) throwErrno(error, "readdir", name);
  return names;
}

// Opens the folder `name` in `parentFd` for emptying, without following a link, and fills
// in its status. A folder of the caller's own that denies its owner access (an archive can
// give any mode, 000 included) first gets full owner access back: the folder is pinned
// with an O_PATH descriptor, changed through that descriptor's /proc entry (which names
// the pinned folder itself, not whatever the name means by then), and only then opened for
// reading through the same descriptor. Folders of other users are left as they are.
// Before anything is changed, the pinned folder must have the identity `expected` (ESTALE
// otherwise) or lie on `device` (EXDEV otherwise: something is mounted there), when given.
// Throws the errno of the call that failed, naming `name`.
UniqueFd openFolderForRemoval(int parentFd, const std::string& name, const std::optional<FileIdentity>& expected,
                              std::optional<dev_t> device, struct stat* status) {
  UniqueFd pinned(::openat(parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pinned) throwErrno("openat", name);
  if (::fstat(pinned.get(), status) != 0) throwErrno("fstat", name);
  if (expected && !(FileIdentity{status->st_dev, status->st_ino} == *expected)) throwErrno(ESTALE, "openat", name);
  if (device && status->st_dev != *device) throwErrno(EXDEV, "openat", name);
  if ((status->st_mode & S_IRWXU) != S_IRWXU && status->st_uid == ::geteuid()) {
    const std::string self = "/proc/self/fd/" + std::to_string(pinned.get());
    if (::chmod(self.c_str(), (status->st_mode & 07777) | S_IRWXU) == 0) status->st_mode |= S_IRWXU;
  }
  UniqueFd folder(::openat(pinned.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throwErrno("openat", name);
  return folder;
}

}  // namespace

namespace {
VolumeInfo volumeOf(const struct statfs& info) {
  VolumeInfo volume;
  volume.type = static_cast<int64_t>(info.f_type);
  volume.blockSize = static_cast<uint64_t>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
  volume.blocksAvailable = static_cast<uint64_t>(info.f_bavail);
  volume.readOnly = (info.f_flags & ST_RDONLY) != 0;
  return volume;
}
}  // namespace

VolumeInfo inspectVolume(int fd, std::string_view what) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) {
    if (what.empty()) throwErrno("fstatfs");
    throwErrno("fstatfs", what);
  }
  return volumeOf(info);
}

VolumeInfo inspectVolume(const std::string& path) {
  requireNoNul(path, "statfs");
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) throwErrno("statfs", path);
  return volumeOf(info);
}

bool isAtomicExchangeVolume(int64_t type) {
  // The one table of volumes that can hold an update. ext2 and ext3 report the ext4 magic.
  static constexpr std::array<int64_t, 5> kAccepted = {
      EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC, TMPFS_MAGIC,
  };
  for (int64_t accepted : kAccepted) {
    if (type == accepted) return true;
  }
  return false;
}

std::string_view imageVolumeName(int64_t type) {
  static constexpr std::array<std::pair<int64_t, std::string_view>, 5> kImages = {{
      {SQUASHFS_MAGIC, "squashfs"},
      {ISOFS_SUPER_MAGIC, "iso9660"},
      {EROFS_SUPER_MAGIC_V1, "erofs"},
      {CRAMFS_MAGIC, "cramfs"},
      {UDF_SUPER_MAGIC, "udf"},
  }};
  for (const auto& [magic, name] : kImages) {
    if (type == magic) return name;
  }
  return {};
}

void flushVolume(int fd, std::string_view path) {
  if (::syncfs(fd) != 0) throwErrno("syncfs", path);
}

void renameNoReplace(const std::string& from, const std::string& to) {
  requireNoNul(from, "renameat2");
  requireNoNul(to, "renameat2");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throwErrno("renameat2", from + " to " + to);
  }
}

void renameExchange(const std::string& a, const std::string& b) {
  requireNoNul(a, "renameat2");
  requireNoNul(b, "renameat2");
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    throwErrno("renameat2", a + " and " + b);
  }
}

struct stat lstatPath(const std::string& path) {
  requireNoNul(path, "lstat");
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throwErrno("lstat", path);
  return status;
}

std::optional<FileIdentity> identityOf(const std::string& path) noexcept {
  struct stat status {};
  if (path_text::hasNul(path) || ::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

bool exists(const std::string& path) noexcept {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

int lstatError(const std::string& path) noexcept {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? 0 : errno;
}

struct stat statPath(const std::string& path) {
  requireNoNul(path, "stat");
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throwErrno("stat", path);
  return status;
}

struct stat statOf(int fd, std::string_view path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    if (path.empty()) throwErrno("fstat");
    throwErrno("fstat", path);
  }
  return status;
}

std::optional<struct stat> tryStatOf(int fd) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

int writeAccess(const std::string& path) noexcept {
  return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

void flushFolder(const std::string& path) {
  requireNoNul(path, "open");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throwErrno("open", path);
  flushFile(fd.get(), path);
}

void flushFile(int fd, std::string_view path) {
  if (::fsync(fd) != 0) throwErrno("fsync", path);
}

UniqueFd tryOpenFolderAt(int folderFd, const std::string& name) noexcept {
  return UniqueFd(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openFolderAt(int folderFd, const std::string& name) {
  UniqueFd fd = tryOpenFolderAt(folderFd, name);
  if (!fd) throwErrno("openat", name);
  return fd;
}

std::vector<std::string> listNames(int folderFd) {
  const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throwErrno("dup");
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int error = errno;
    ::close(copy);
    throwErrno(error, "fdopendir");
  }
  // The copy shares its offset with `folderFd`: start from the first entry whatever read it before.
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
int errnoOf(int result) noexcept { return result == 0 ? 0 : errno; }
}  // namespace

int makeFolder(const std::string& path, mode_t mode) noexcept { return errnoOf(::mkdir(path.c_str(), mode)); }
int makeFolderAt(int folderFd, const std::string& name, mode_t mode) noexcept {
  return errnoOf(::mkdirat(folderFd, name.c_str(), mode));
}
int makeLinkAt(const std::string& target, int folderFd, const std::string& name) noexcept {
  return errnoOf(::symlinkat(target.c_str(), folderFd, name.c_str()));
}
int setMode(const std::string& path, mode_t mode) noexcept { return errnoOf(::chmod(path.c_str(), mode)); }
int setModeOf(int fd, mode_t mode) noexcept { return errnoOf(::fchmod(fd, mode)); }
int setModeAt(int folderFd, const std::string& name, mode_t mode) noexcept {
  return errnoOf(::fchmodat(folderFd, name.c_str(), mode, 0));
}
int removeEmptyFolder(const std::string& path) noexcept { return errnoOf(::rmdir(path.c_str())); }

struct stat statAt(int folderFd, const std::string& relative) {
  std::optional<struct stat> status = tryStatAt(folderFd, relative);
  if (!status) throwErrno("fstatat", relative);
  return *status;
}

std::optional<struct stat> tryStatAt(int folderFd, const std::string& relative) noexcept {
  struct stat status {};
  if (::fstatat(folderFd, relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

std::string readLinkAt(int folderFd, const char* name, std::string_view path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folderFd, name, target.data(), target.size());
    if (n < 0) {
      if (path.empty()) throwErrno("readlinkat");
      throwErrno("readlinkat", path);
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

UniqueFd tryOpenFileAt(int folderFd, const std::string& name) noexcept {
  return UniqueFd(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

UniqueFd tryDuplicate(int fd) noexcept { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

UniqueFd reopenFolder(int folderFd, std::string_view what) {
  UniqueFd fd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (what.empty()) throwErrno("openat");
    throwErrno("openat", what);
  }
  return fd;
}

UniqueFd tryCreateFileAt(int folderFd, const std::string& name, mode_t mode) noexcept {
  return UniqueFd(::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd tryCreateFile(const std::string& path, mode_t mode) noexcept {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd tryOpenReadOnly(const std::string& path) noexcept { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

size_t readSome(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throwErrno("read");
  }
}

size_t readSomeAt(int fd, char* buffer, size_t size, uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throwErrno("pread");
  }
}

int setSize(int fd, uint64_t size) noexcept {
  if (size > static_cast<uint64_t>(INT64_MAX)) return EFBIG;
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

uint64_t availableBytes(const VolumeInfo& volume) noexcept {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(volume.blocksAvailable, volume.blockSize, &bytes)) return UINT64_MAX;
  return bytes;
}

int removeFile(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int removeFileAt(int folderFd, const std::string& name) noexcept {
  return ::unlinkat(folderFd, name.c_str(), 0) == 0 ? 0 : errno;
}

int renameReplacing(const std::string& from, const std::string& to) noexcept {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

UniqueFd openForAppend(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) throwErrno("open", path);
  return fd;
}

void appendOnce(int fd, std::string_view bytes, std::string_view path) {
  if (::write(fd, bytes.data(), bytes.size()) < 0) throwErrno("write", path);
}

int renameNoReplaceAt(int folderFd, const std::string& from, const std::string& to) noexcept {
  return ::renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

UniqueFd openNoFollow(const std::string& path) {
  requireNoNul(path, "open");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throwErrno("open", path);
  return fd;
}

UniqueFd openFollowing(const std::string& path) {
  requireNoNul(path, "open");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throwErrno("open", path);
  return fd;
}

std::string readAtMost(const std::string& path, size_t limit, bool wouldBlockEnds) {
  if (path_text::hasNul(path)) throwErrno(EINVAL, "open");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throwErrno("open");
  std::string text;
  std::vector<char> buffer(std::min<size_t>(limit + 1, 65536));
  while (text.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wouldBlockEnds) break;
      throwErrno("read");
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  return text;
}

namespace {

// The rest of the one bounded read, once the file is open: it must be a regular file (and,
// with `expected`, the very file that lstat saw), of at most `limit` bytes also while it is
// read.
std::string readOpenedFile(UniqueFd fd, std::string_view path, size_t limit, const struct stat* expected) {
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) throwErrno("fstat", path);
  if (!S_ISREG(opened.st_mode) ||
      (expected != nullptr && (opened.st_ino != expected->st_ino || opened.st_dev != expected->st_dev))) {
    throwErrno(EINVAL, "open", path);
  }
  // (A file that lstat measured already is measured again by what is read.)
  if (expected == nullptr && static_cast<uint64_t>(opened.st_size) > limit) throwErrno(EFBIG, "fstat", path);
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("read", path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > limit) throwErrno(EFBIG, "read", path);
  }
  return content;
}

}  // namespace

std::string readSmallFile(const std::string& path, size_t limit) {
  requireNoNul(path, "lstat");
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) throwErrno("lstat", path);
  if (S_ISLNK(entry.st_mode)) throwErrno(ELOOP, "lstat", path);
  if (!S_ISREG(entry.st_mode)) throwErrno(EINVAL, "lstat", path);
  if (static_cast<uint64_t>(entry.st_size) > limit) throwErrno(EFBIG, "lstat", path);

  return readOpenedFile(openNoFollow(path), path, limit, &entry);
}

std::string readSmallFileAt(int folderFd, const std::string& name, size_t limit) {
  requireNoNul(name, "openat");
  UniqueFd fd = tryOpenFileAt(folderFd, name);
  if (!fd) throwErrno("openat", name);
  return readOpenedFile(std::move(fd), name, limit, nullptr);
}

void removeTree(const std::string& path, const std::optional<FileIdentity>& expected) {
  auto [parent, name] = openContainingFolder(path, /*pathOnly=*/true);
  struct stat topStatus {};
  UniqueFd top = openFolderForRemoval(parent.get(), name, expected, std::nullopt, &topStatus);
  const dev_t device = topStatus.st_dev;

  // The first failure, kept with its call and the entry it concerned; removal goes on.
  std::optional<std::system_error> firstError;
  auto note = [&firstError](const std::system_error& error) {
    if (!firstError) firstError = error;
  };
  auto noteErrno = [&note](const char* operation, const std::string& entry) {
    note(errnoError(errno, operation, entry));
  };

  // One frame per open folder, deepest last; a frame's folder is removed from its parent
  // once all its names have been dealt with.
  // Errors name the entry by its whole path, so each frame keeps its folder's.
  struct Frame {
    UniqueFd fd;
    std::string name;
    std::string path;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  try {
    std::vector<std::string> names = listFolder(top.get(), path);
    stack.push_back(Frame{std::move(top), name, path, std::move(names)});
  } catch (const std::system_error& error) {
    note(error);
  }

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      const std::string done = std::move(frame.name);
      const std::string donePath = std::move(frame.path);
      stack.pop_back();
      if (!stack.empty() && ::unlinkat(stack.back().fd.get(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        noteErrno("unlinkat", donePath);
      }
      continue;
    }
    const int folder = frame.fd.get();
    const std::string entry = frame.names[frame.next++];
    const std::string entryPath = frame.path + "/" + entry;
    struct stat status {};
    if (::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) noteErrno("fstatat", entryPath);
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      if (::unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT) noteErrno("unlinkat", entryPath);
      continue;
    }
    // A folder on another device is something mounted here; its content belongs to
    // another volume and fails the removal with EXDEV.
    UniqueFd child;
    try {
      child = openFolderForRemoval(folder, entry, std::nullopt, device, &status);
    } catch (const std::system_error& error) {
      const int code = error.code().value();
      if (code == ENOTDIR || code == ELOOP) {
        // Replaced by a file or a link since it was examined: remove that entry itself.
        if (::unlinkat(folder, entry.c_str(), 0) != 0 && errno != ENOENT) noteErrno("unlinkat", entryPath);
      } else if (code != ENOENT) {
        note(errnoError(code, "openat", entryPath));
      }
      continue;
    }
    try {
      std::vector<std::string> names = listFolder(child.get(), entryPath);
      stack.push_back(Frame{std::move(child), entry, entryPath, std::move(names)});
    } catch (const std::system_error& error) {
      note(error);
    }
  }

  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) noteErrno("unlinkat", path);
  if (firstError) throw *firstError;
}

void writeFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  using Step = AtomicWriteStep;
  Step step = Step::kWrite;
  // Every failure is thrown from here, with the step it happened at handed to the caller.
  auto fail = [&options, &step](int error, const char* operation, std::string_view object) {
    if (options.failedStep != nullptr) *options.failedStep = step;
    throwErrno(error, operation, object);
  };

  // The folder serves only as the base of the *at calls here, so it need not be readable;
  // it is opened for reading only for its flush at the end.
  UniqueFd folder;
  std::string name;
  try {
    std::tie(folder, name) = openContainingFolder(path, /*pathOnly=*/true);
  } catch (const std::system_error&) {
    if (options.failedStep != nullptr) *options.failedStep = step;
    throw;
  }
  const std::string folderPath = splitLastComponent(path).first;
  const std::string temporary = options.temporaryPrefix.empty() ? "." + name + "." + randomUuidText() + ".tmp"
                                                                : options.temporaryPrefix + randomUuidText();
  const std::string temporaryPath = folderPath + "/" + temporary;
  UniqueFd file(
      ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!file) fail(errno, "openat", temporaryPath);
  try {
    if (options.exactMode && ::fchmod(file.get(), options.mode) != 0) fail(errno, "fchmod", temporaryPath);
    size_t written = 0;
    while (written < data.size()) {
      const ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, "write", temporaryPath);
      }
      written += static_cast<size_t>(n);
    }
    step = Step::kFlushFile;
    if (options.flush && ::fsync(file.get()) != 0) fail(errno, "fsync", temporaryPath);
    step = Step::kWrite;
    if (::close(file.release()) != 0) fail(errno, "close", temporaryPath);
    step = Step::kRename;
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
      fail(errno, "renameat", temporaryPath + " to " + path);
    }
  } catch (...) {
    // The temporary file is ours (O_EXCL) and incomplete: it must not stay behind.
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    throw;
  }
  if (!options.flush) return;
  // Sync the rename, too. The folder is opened by its path for this, without following a
  // final link, as every file that is flushed.
  step = Step::kOpenFolder;
  UniqueFd readable(::open(folderPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!readable) fail(errno, "open", folderPath);
  step = Step::kFlushFolder;
  if (::fsync(readable.get()) != 0) fail(errno, "fsync", folderPath);
}

void writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  writeFileAtomically(path, data, options);
}

OpenForWriting openForWriting(int folderFd, const char* name, const struct stat& status) {
  UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throwErrno("openat", name);
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) throwErrno("fstat", name);
  if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
    throwErrno(ESTALE, "openat", name);
  }
  // The notice of a lease break goes out as this signal, whose default action is to ignore it.
  if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return OpenForWriting::kUnknown;
  if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) {
    return errno == EAGAIN ? OpenForWriting::kYes : OpenForWriting::kUnknown;
  }
  ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
  return OpenForWriting::kNo;
}

void waitUntilTimesPass(const struct timespec& newest) {
  for (;;) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > newest.tv_sec || (now.tv_sec == newest.tv_sec && now.tv_nsec > newest.tv_nsec)) return;
    const struct timespec pause = {0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace mirelo::fs
