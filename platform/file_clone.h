#pragma once

// Copying a file's content into a new file as cheaply as the file system allows.

#include <cstdint>

namespace mirelo::fs {

// How copyFileContent made the copy.
enum class CloneMethod { kSharedExtents, kKernelCopy, kReadWrite };

// Makes the file open as `to` (empty, writable) hold the first `size` bytes of the file open
// as `from`: first by sharing its extents (FICLONE: btrfs, xfs with reflinks), else by a copy
// inside the kernel (copy_file_range), else by reading and writing. A shared-extent clone
// takes the whole source, so it is used only when the source holds exactly `size` bytes.
// Throws std::system_error with the errno of the failed call; ENODATA when the source ends
// before `size` bytes.
CloneMethod copyFileContent(int from, int to, uint64_t size);

}  // namespace mirelo::fs
