#include "update-helper/install/delta/delta_apply.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "contract/failure_reasons.h"
#include "platform/errno_error.h"
#include "platform/file_clone.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/parallel_checks.h"
#include "platform/sha256.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"
#include "update-helper/common/install_failure.h"
#include "update-format/delta/item_content.h"

namespace mirelo::delta {
namespace {

constexpr uint64_t kWatchInterval = uint64_t{64} << 20;
constexpr size_t kReadBlock = size_t{1} << 20;

[[noreturn]] void invalid(const std::string& detail) {
  throw InstallFailure::invalid(contract::kInvalidDeltaMessage).withDetail(detail);
}

// A full volume is a lack of space, whatever call noticed it.
[[noreturn]] void throwWriteError(const char* operation) {
  if (errno == ENOSPC || errno == EDQUOT) {
    throw InstallFailure::noSpace().withDetail(std::string(operation) + " ran out of space while a delta was applied");
  }
  throwErrno(operation);
}

// A folder of the bundle being built, private until its mode is set last.
void makeFolderAt(int folderFd, const std::string& name) {
  if (const int error = fs::makeFolderAt(folderFd, name, 0700); error != 0) {
    errno = error;
    throwWriteError("mkdirat");
  }
}

void setModeOf(int fd, mode_t mode) {
  if (const int error = fs::setModeOf(fd, mode); error != 0) throwErrno(error, "fchmod");
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An item of the installed bundle: opened below its folder without following any link, and
// a regular file. `folderFd` is the installed bundle's folder, or the folder that holds `path`
// (opened the same way) when it has one. `status` receives what fstat says of it.
UniqueFd openBaseItem(int folderFd, const std::string& path, struct stat& status) {
  UniqueFd fd;
  try {
    fd = openFileBeneath(folderFd, nameOf(path));
  } catch (const std::system_error& error) {
    invalid("the base item " + path + " cannot be opened: " + error.code().message());
  }
  status = fs::statOf(fd.get());
  if (!S_ISREG(status.st_mode)) invalid("the base item " + path + " is not a regular file");
  return fd;
}

// Reads a file from its start to its end through `buffer` (kReadBlock bytes), handing each
// piece to `use`.
template <class Use>
void readThrough(int fd, char* buffer, Use use) {
  uint64_t offset = 0;
  for (;;) {
    const size_t n = fs::readSomeAt(fd, buffer, kReadBlock, offset);
    if (n == 0) return;
    use(buffer, n);
    offset += n;
  }
}

// The check of a file that the builder has finished (content and mode): its size and
// SHA-256 as the disk holds them.
struct WrittenCheck {
  const DeltaItem* item;
  UniqueFd file;
};

// The check of a built file, run on the other cores while the builder goes on
// (ParallelChecks), as SHA-256 is what a file costs.
//
// The digest is always of the bytes read back from the new file, between two fstat calls
// that must agree: whatever another process wrote before the first is in what was read,
// and a write after it moves the change time, so the file's status as the first call saw
// it stands for exactly the bytes that were checked (codesign::KnownDigests). A clone is
// read back too: its extents are the base item's, but the clone is a file of its own that
// can be written from the moment it exists.
void checkWritten(WrittenCheck& check, codesign::KnownDigests* known) {
  // The call's own buffer, not a thread-local one: this module is loaded with dlopen, so its
  // thread-locals live in dynamic TLS, which the sanitizers' leak check cannot always walk
  // (its tracer then crashes at exit). The allocator hands the same block back each time.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadBlock);
  const DeltaItem& item = *check.item;
  const struct stat before = fs::statOf(check.file.get());
  Sha256 digest;
  uint64_t read = 0;
  readThrough(check.file.get(), buffer.get(), [&](const char* data, size_t size) {
    digest.update(data, size);
    read += size;
  });
  const struct stat after = fs::statOf(check.file.get());
  if (!fs::unchangedSince(before, after)) invalid(item.path + " changed while it was checked");
  if (read != item.size || static_cast<uint64_t>(before.st_size) != item.size) {
    invalid(item.path + " has " + std::to_string(read) + " bytes, not the declared " + std::to_string(item.size));
  }
  const Sha256Digest content = digest.finish();
  if (lowerHex(content) != item.sha256) invalid(item.path + " does not have the declared SHA-256");
  if (known != nullptr) known->remember(before, content);
}

class Builder {
 public:
  Builder(const DeltaManifest& manifest, int baseFd, int payloadsFd, int intoFd, const std::function<void()>& watch,
          codesign::KnownDigests* known)
      : manifest_(manifest), baseFd_(baseFd), payloadsFd_(payloadsFd), watch_(watch), known_(known) {
    makeFolderAt(intoFd, manifest.bundle);
    root_ = openFolderBeneath(intoFd, manifest.bundle);
  }

  ApplyStatistics build() {
    for (const DeltaItem& item : manifest_.items) {
      if (watch_) watch_();
      const int folder = folderOf(item.path);
      const std::string name = nameOf(item.path);
      switch (item.kind) {
        case ItemKind::kFolder:
          makeFolderAt(folder, name);
          break;
        case ItemKind::kLink:
          if (const int error = fs::makeLinkAt(item.target, folder, name); error != 0) {
            errno = error;
            throwWriteError("symlinkat");
          }
          break;
        case ItemKind::kFile:
          writeFile(folder, name, item);
          break;
      }
    }
    written_.finish();
    // Modes last, innermost first, so that no folder closes itself before it is filled.
    for (auto item = manifest_.items.rbegin(); item != manifest_.items.rend(); ++item) {
      if (item->kind != ItemKind::kFolder) continue;
      const UniqueFd folder = openFolderBeneath(root_.get(), item->path);
      setModeOf(folder.get(), item->mode);
    }
    setModeOf(root_.get(), 0755);
    return statistics_;
  }

 private:
  // The folder that will hold `path`, opened below the new bundle; the last one is kept,
  // since the items of one folder follow each other.
  int folderOf(const std::string& path) {
    const std::string parent = parentOf(path);
    if (parent.empty()) return root_.get();
    if (!cachedFolder_ || parent != cachedPath_) {
      cachedFolder_ = openFolderBeneath(root_.get(), parent);
      cachedPath_ = parent;
    }
    return cachedFolder_.get();
  }

  // The folder of the installed bundle that holds `path`, opened below the bundle without
  // following any link; the last one is kept, since items of one folder mostly follow each
  // other.
  int baseFolderOf(const std::string& path) {
    const std::string parent = parentOf(path);
    if (parent.empty()) return baseFd_;
    if (!cachedBaseFolder_ || parent != cachedBasePath_) {
      cachedBaseFolder_.reset();
      try {
        cachedBaseFolder_ = openFolderBeneath(baseFd_, parent);
      } catch (const std::system_error& error) {
        invalid("the base item " + path + " cannot be opened: " + error.code().message());
      }
      cachedBasePath_ = parent;
    }
    return cachedBaseFolder_.get();
  }

  void count(uint64_t bytes) {
    statistics_.bytes += bytes;
    sinceWatch_ += bytes;
    if (sinceWatch_ >= kWatchInterval) {
      sinceWatch_ = 0;
      if (watch_) watch_();
    }
  }

  void writeFile(int folder, const std::string& name, const DeltaItem& item) {
    UniqueFd fd = fs::tryCreateFileAt(folder, name, 0600);
    if (!fd) throwWriteError("openat");
    if (item.source == Source::kUnchanged) {
      struct stat baseStatus;
      UniqueFd base = openBaseItem(baseFolderOf(item.basePath), item.basePath, baseStatus);
      if (static_cast<uint64_t>(baseStatus.st_size) != item.size) {
        invalid("the base item " + item.basePath + " does not have the declared size");
      }
      fs::CloneMethod method;
      try {
        method = fs::copyFileContent(base.get(), fd.get(), item.size);
      } catch (const std::system_error& error) {
        errno = error.code().value();
        if (errno == ENODATA) invalid("the base item " + item.basePath + " changed while it was copied");
        throwWriteError("copy");
      }
      (method == fs::CloneMethod::kSharedExtents ? statistics_.cloned : statistics_.copied) += 1;
      count(item.size);
    } else {
      decodeFile(fd.get(), item);
      statistics_.decoded += 1;
    }
    // The mode first: the check that follows reads the file as it stays.
    setModeOf(fd.get(), item.mode);
    written_.add(WrittenCheck{&item, std::move(fd)});
  }

  // A patched or new file's content, decoded into the file `fd` through a mapping of it,
  // against a mapping of its base item: the helper's own memory stays small whatever the
  // size of the files, since the pages of both belong to the page cache and are dropped from
  // the resident set every kProgressBytes.
  void decodeFile(int fd, const DeltaItem& item) {
    std::optional<MappedFile> base;
    if (item.source == Source::kPatched) mapBase(item, base);
    UniqueFd payload;
    try {
      payload = openFileBeneath(payloadsFd_, item.payload);
    } catch (const std::system_error& error) {
      invalid("the payload " + item.payload + " cannot be opened: " + error.code().message());
    }
    // The file's size first, its blocks as the content is written: a declared size is only
    // a limit until the payload makes it.
    if (const int error = fs::setSize(fd, item.size); error != 0) {
      errno = error;
      throwWriteError("ftruncate");
    }
    const MappedFile out(fd, item.size, MappedFile::Access::kWrite);
    const Reader read = [&](char* buffer, size_t size) -> size_t { return fs::readSome(payload.get(), buffer, size); };
    uint64_t counted = 0;
    const Progress progress = [&](uint64_t made) {
      out.releasePages();
      if (base) base->releasePages();
      count(made - counted);
      counted = made;
    };
    decodeItemContent(item, base ? base->view() : std::string_view(), read, std::span<char>(out.data(), out.size()),
                      progress);
    count(item.size - counted);
    // A page that the volume could not hold (it filled up), or one of a base item cut short
    // while it was read: zeros were used in its place.
    if (out.damaged()) {
      invalid(item.path + " could not be written through its mapping: the volume filled up, or the file was cut short");
    }
    if (base && base->damaged()) invalid("the base item " + item.basePath + " changed while it was used");
  }

  // A patch's base item, mapped, which must be the one the patch was made against: its
  // digest is of what is read before it is mapped, and whatever changes it later makes
  // a file whose own digest is refused.
  void mapBase(const DeltaItem& item, std::optional<MappedFile>& base) {
    struct stat status;
    const UniqueFd fd = openBaseItem(baseFolderOf(item.basePath), item.basePath, status);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size > kMaxPrefixBytes) invalid("the base item " + item.basePath + " is too large for a patch");
    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadBlock);
    Sha256 digest;
    uint64_t read = 0;
    readThrough(fd.get(), buffer.get(), [&](const char* data, size_t n) {
      digest.update(data, n);
      read += n;
    });
    if (read != size || lowerHex(digest.finish()) != item.baseSha256) {
      invalid("the base item " + item.basePath + " is not the one the patch was made from");
    }
    base.emplace(fd.get(), size, MappedFile::Access::kRead);
  }

  const DeltaManifest& manifest_;
  int baseFd_;
  int payloadsFd_;
  const std::function<void()>& watch_;
  codesign::KnownDigests* known_;
  UniqueFd root_;
  UniqueFd cachedFolder_;
  std::string cachedPath_;
  UniqueFd cachedBaseFolder_;
  std::string cachedBasePath_;
  ParallelChecks<WrittenCheck> written_{[known = known_](WrittenCheck& check) { checkWritten(check, known); }};
  uint64_t sinceWatch_ = 0;
  ApplyStatistics statistics_;
};

}  // namespace

ApplyStatistics applyDelta(const DeltaManifest& manifest, int baseFd, int payloadsFd, int intoFd,
                           const std::function<void()>& watch, codesign::KnownDigests* known) {
  return Builder(manifest, baseFd, payloadsFd, intoFd, watch, known).build();
}

}  // namespace mirelo::delta
