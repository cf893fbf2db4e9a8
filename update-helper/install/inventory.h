#pragma once

// The inventory digest of a bundle tree: one record per item (path, kind or link target,
// permission bits, size, modification time), sorted by Unicode scalar values after
// canonical composition, hashed with SHA-256.

#include <filesystem>
#include <string>

namespace mirelo {
class ChildProcesses;
}

namespace mirelo::install {

// inventory: the digest as lower-case hexadecimal text. Throws "Cannot
// inspect update" when the tree cannot be walked completely, "Unexpected update entry" for
// an item that is not a file, folder or link, and, when `observed` is given,
// InstallFailure::cancelled() at the checkpoint that every 256 items pass once that work is
// cancelled. A preparation that has verified its candidate completes and records it
// whatever arrives (nothing observed); the re-proof of an adoption stops, so that the
// session's end is not held up by a large bundle.
std::string inventory(const std::filesystem::path& bundle, const ChildProcesses* observed = nullptr);

// Whether statusDigest also requires that no file below the bundle is open for writing
// anywhere (fs::openForWriting): "Cannot inspect update" when one is.
enum class OpenWriters { kAllowed, kRefused };

// statusDigest: the inventory's records with each item's device, inode and change time
// added, digested the same way and failing the same way. Any write to a file, change of its
// mode or owner, replacement, addition or removal of an item below `bundle` moves it, since
// every write or change of an inode moves its change time and no unprivileged process can
// set that back. A write through a shared mapping moves it too, but only at the write that
// first dirties a clean page: a mapping opened for writing before the digest was taken could
// go on writing unseen, which is why a digest that is to vouch for content is taken with
// OpenWriters::kRefused, which also waits, at most one clock tick, until no later change can
// carry a change time that the digest holds. So such a digest, equal to one taken later,
// proves that the bundle still holds what was read in between. (The bundle folder itself has no record: a rename
// of it, such as the exchange that installs it, changes nothing.)
std::string statusDigest(const std::filesystem::path& bundle, const ChildProcesses* observed = nullptr,
                         OpenWriters writers = OpenWriters::kAllowed);

}  // namespace mirelo::install
