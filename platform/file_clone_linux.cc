/*
 * Fills a new file with the first bytes of another, trying ways from cheapest to dearest: an
 * FICLONE ioctl when the source holds exactly the size asked for, then copy_file_range in chunks
 * of at most 1 GiB, then a pread/pwrite loop through a 1 MiB buffer. An error that only says a way
 * is unavailable moves on to the next way; any other error throws std::system_error with its
 * errno.
 */
#include "platform/file_clone.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/errno_error.h"

namespace mirelo::fs {
namespace {

// Errors that say only that this way of copying is not available here.
bool unsupported(int error) {
  // Each of these makes the caller fall back to the next way of copying instead of failing.
  return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL || error == ENOSYS ||
         error == EBADF || error == EPERM || error == ETXTBSY;
}

void readWriteCopy(int from, int to, uint64_t offset, uint64_t size) {
  std::vector<char> buffer(1 << 20);
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset));
    const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("pread");
    }
    // A read of 0 bytes before `size` means the source ended early: ENODATA, never a short copy.
    if (got == 0) throwErrno(ENODATA, "pread");
    size_t written = 0;
    while (written < static_cast<size_t>(got)) {
      const ssize_t n = ::pwrite(to, buffer.data() + written, static_cast<size_t>(got) - written,
                                 static_cast<off_t>(offset + written));
      if (n < 0) {
        if (errno == EINTR) continue;
        throwErrno("pwrite");
      }
      written += static_cast<size_t>(n);
    }
    offset += static_cast<uint64_t>(got);
  }
}

}  // namespace

CloneMethod copyFileContent(int from, int to, uint64_t size) {
  struct stat status;
  if (::fstat(from, &status) != 0) throwErrno("fstat");
  // A size of 0 skips the clone and the loop below and returns kKernelCopy with nothing written.
  if (static_cast<uint64_t>(status.st_size) == size && size > 0) {
    if (::ioctl(to, FICLONE, from) == 0) return CloneMethod::kSharedExtents;
    if (!unsupported(errno)) throwErrno("ioctl FICLONE");
  }
  uint64_t offset = 0;
  // Explicit offsets, so neither descriptor's own file offset moves.
  loff_t in = 0;
  loff_t out = 0;
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - offset, uint64_t{1} << 30));
    const ssize_t n = ::copy_file_range(from, &in, to, &out, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Falls back only while nothing has been copied yet; after that the error is thrown.
      if (offset == 0 && unsupported(errno)) {
        readWriteCopy(from, to, 0, size);
        return CloneMethod::kReadWrite;
      }
      throwErrno("copy_file_range");
    }
    if (n == 0) throwErrno(ENODATA, "copy_file_range");
    offset += static_cast<uint64_t>(n);
  }
  return CloneMethod::kKernelCopy;
}

}  // namespace mirelo::fs
