#include "tools/delta/delta_writer.h"

#define ZSTD_STATIC_LINKING_ONLY  // the memory estimates of a compression context
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "codesign/codesign.h"
#include "platform/errno_error.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/install_failure.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"
#include "tools/delta/parallel_for.h"
#include "tools/delta/sliced_diff.h"
#include "tools/delta/suffix_diff.h"
#include "update-format/delta/delta_codec.h"
#include "update-format/delta/item_content.h"
#include "update-format/delta/sliced_patch.h"
#include "update-format/delta/suffix_patch.h"

namespace mirelo::delta {
namespace {

namespace stdfs = std::filesystem;

// What naming the suffix and the sliced method adds to an item of the manifest, before
// compression.
constexpr size_t kSuffixMemberBytes = sizeof(",\"patch\":\"suffix\"") - 1;
constexpr size_t kSlicedMemberBytes = sizeof(",\"patch\":\"sliced\"") - 1;

// 2000-01-01 00:00:00 UTC: the time of every member.
constexpr time_t kMemberTime = 946684800;

// The level whose output tells whether compressing a file alone at kLevel could beat its
// patch, and by how much the patch must be smaller than it for that to be ruled out.
constexpr int kQuickLevel = 3;
constexpr size_t kQuickMargin = 4;
// Names how encode makes and chooses payloads; part of the cache's key, and changed with
// encode, so that a cache that an earlier build filled never mixes its payloads into this
// build's deltas.
constexpr const char* kPayloadRules = "payload rules 3";
// The level of the first prefix patch of a large file, which tells whether one at kLevel
// could beat its suffix patch.
constexpr int kQuickPatchLevel = 9;
// From this size on, what compressing a file alone at kLevel makes is estimated from
// kSamples slices of kSampleBytes.
constexpr size_t kSampledFromBytes = size_t{32} << 20;
constexpr size_t kSamples = 8;
constexpr size_t kSampleBytes = size_t{1} << 20;

// The levels a file sent whole may fall back to when kLevel would need more memory than
// allowed, from the best.
constexpr int kWholeLevels[] = {kLevel, 9, 3, 1};
// What compressing whole from a file takes beside the compression context: zstd's own
// input and output buffers of one block each, and the read buffer.
constexpr uint64_t kStreamBuffers = uint64_t{1} << 20;

struct FreeCContext {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CContext = std::unique_ptr<ZSTD_CCtx, FreeCContext>;

void check(size_t result, const char* what) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

std::string readFile(int folderFd, const std::string& path, uint64_t limit) {
  const UniqueFd fd = openFileBeneath(folderFd, path);
  return readAll(fd.get(), static_cast<size_t>(limit));
}

// Counts a file item under its source, and a suffix patch among the patched ones.
void countFile(DeltaSummary& summary, const DeltaItem& item) {
  ++(item.source == Source::kUnchanged ? summary.unchanged
                                       : item.source == Source::kPatched ? summary.patched : summary.added);
  if (item.source == Source::kPatched && item.patch == PatchMethod::kSuffix) ++summary.suffixPatched;
  if (item.source == Source::kPatched && item.patch == PatchMethod::kSliced) ++summary.slicedPatched;
}

// Whether a patch against a base of `baseSize` bytes is sliced: when the base does not fit
// in one piece's prefix. One frame against the whole of a larger base would make the helper
// reach any of its pages at any moment, and take minutes on one thread to make.
bool slicedPatch(uint64_t baseSize) { return baseSize > kMaxSlicePrefixBytes; }

// Whether suffixDiff takes a file of `size` bytes against a base of `baseSize`.
bool suffixPatchPossible(uint64_t baseSize, uint64_t size) {
  return baseSize <= kMaxSuffixTargetBytes && size <= kMaxSuffixTargetBytes;
}

// The window that covers `bytes`, within what the helper accepts against a prefix of
// `prefixSize` bytes (windowLogLimit).
int windowLogFor(uint64_t bytes, uint64_t prefixSize = 0) {
  const int limit = windowLogLimit(prefixSize);
  int log = 10;
  while (log < limit && (uint64_t{1} << log) < bytes) ++log;
  return log;
}

// The compression context of compressPayload for `size` bytes against `prefixSize`.
uint64_t contextEstimate(int level, uint64_t size, uint64_t prefixSize) {
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, size, static_cast<size_t>(prefixSize));
  parameters.windowLog = static_cast<unsigned>(windowLogFor(prefixSize + size, prefixSize));
  uint64_t bytes = ZSTD_estimateCCtxSize_usingCParams(parameters);
  // Long-distance matching keeps a table of its own, an eighth of the window at most.
  if (prefixSize > (uint64_t{1} << 23)) bytes += uint64_t{1} << (parameters.windowLog - 3);
  return bytes;
}

// What compressing `size` bytes whole, streamed from the file, takes at `level`.
uint64_t streamEstimate(int level, uint64_t size) {
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, size, 0);
  parameters.windowLog = std::min(parameters.windowLog, static_cast<unsigned>(windowLogFor(size)));
  return ZSTD_estimateCStreamSize_usingCParams(parameters) + kStreamBuffers;
}

// A whole file compressed as it is read, at `level`: for a file whose payload could not be
// made in memory within the bound. Deterministic like compressPayload.
std::string compressStreamed(int folderFd, const std::string& path, uint64_t size, int level) {
  const UniqueFd fd = openFileBeneath(folderFd, path);
  CContext context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level), "level");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0), "checksum");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0), "dictionary id");
  check(ZSTD_CCtx_setPledgedSrcSize(context.get(), size), "size");
  std::string out;
  std::string buffer(ZSTD_CStreamInSize(), '\0');
  std::string block(ZSTD_CStreamOutSize(), '\0');
  uint64_t read = 0;
  for (;;) {
    const size_t n = fs::readSome(fd.get(), buffer.data(), buffer.size());
    read += n;
    if (read > size) throw std::runtime_error(path + " grew while it was read");
    ZSTD_inBuffer in{buffer.data(), n, 0};
    const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer output{block.data(), block.size(), 0};
      const size_t left = ZSTD_compressStream2(context.get(), &output, &in, mode);
      check(left, "compress");
      out.append(block.data(), output.pos);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
    if (n == 0) break;
  }
  if (read != size) throw std::runtime_error(path + " changed while it was read");
  return out;
}

// The memory that the payloads being made take together, within a bound: a file waits
// until what it needs fits beside what the others hold. Every file alone fits: those that
// would not were sent whole with less memory before they got here.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}

  // What one file holds of the budget, from its construction to its end.
  class Share {
   public:
    Share(MemoryBudget& budget, uint64_t bytes) : budget_(budget), bytes_(budget.limit_ == 0 ? 0 : bytes) {
      if (bytes_ == 0) return;
      std::unique_lock lock(budget_.mutex_);
      budget_.freed_.wait(lock, [&] { return budget_.used_ == 0 || budget_.used_ + bytes_ <= budget_.limit_; });
      budget_.used_ += bytes_;
    }
    ~Share() {
      if (bytes_ == 0) return;
      {
        const std::lock_guard lock(budget_.mutex_);
        budget_.used_ -= bytes_;
      }
      budget_.freed_.notify_all();
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    MemoryBudget& budget_;
    const uint64_t bytes_;
  };

 private:
  const uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  uint64_t used_ = 0;
};

// A file of the target whose content the delta carries: what to make, and what was made.
struct FileJob {
  const std::string* path = nullptr;
  const BundleEntry* entry = nullptr;
  const BundleEntry* base = nullptr;  // the base's file of the same path, when it may serve as a patch's base
  // What was decided before any work: sent whole (with the reason and its level) or not.
  std::string wholeReason;
  int wholeLevel = kLevel;
  bool streamed = false;
  uint64_t memory = 0;
  // The result.
  std::string payload;
  Source source = Source::kNew;
  PatchMethod method = PatchMethod::kZstdPrefix;
  bool fromCache = false;
};

std::string bytesText(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Decides, from the sizes and the bound alone, how a file is made and what it may take.
void plan(FileJob& job, uint64_t maxMemory, unsigned threads) {
  const uint64_t size = job.entry->size;
  if (job.base != nullptr) {
    job.memory = patchMemoryEstimate(job.base->size, size, threads);
    if (maxMemory == 0 || job.memory <= maxMemory) return;
    job.wholeReason = "a patch would need about " + bytesText(job.memory) + ", more than the bound of " +
                      bytesText(maxMemory);
    job.base = nullptr;
  }
  job.memory = patchMemoryEstimate(0, size);
  if (maxMemory == 0 || job.memory <= maxMemory) return;
  job.streamed = true;
  for (const int level : kWholeLevels) {
    job.wholeLevel = level;
    job.memory = streamEstimate(level, size);
    if (job.memory <= maxMemory) break;
  }
  if (job.memory > maxMemory) {
    throw std::runtime_error(*job.path + ": even compressing it alone needs about " + bytesText(job.memory) +
                             ", more than the bound of " + bytesText(maxMemory));
  }
  if (job.wholeReason.empty()) job.wholeReason = "compressing it in memory would need more than the bound";
  job.wholeReason += "; compressed as it is read, at level " + std::to_string(job.wholeLevel);
}

// The cache of payloads, one file each, named by the SHA-256 of its key. An entry holds the
// method, the SHA-256 of the payload and the payload; one that does not match is ignored and
// made again.
class PayloadCache {
 public:
  PayloadCache(const stdfs::path& folder, std::string version) : version_(std::move(version)) {
    if (folder.empty()) return;
    std::error_code ignored;
    stdfs::create_directories(folder, ignored);
    folder_ = openFolder(folder.string(), false);
    path_ = folder;
  }

  explicit operator bool() const { return static_cast<bool>(folder_); }

  // (base file digest, new file digest, how it was made, tool version) as one name.
  std::string keyOf(const FileJob& job) const {
    const std::string how = job.base != nullptr ? "patch" : job.streamed ? "whole-" + std::to_string(job.wholeLevel) : "whole";
    const std::string key = (job.base != nullptr ? job.base->sha256 : std::string("-")) + "\n" + job.entry->sha256 + "\n" +
                            how + "\n" + version_;
    return lowerHex(Sha256::of(key));
  }

  bool load(FileJob& job) const {
    std::string entry;
    try {
      entry = fs::readSmallFileAt(folder_.get(), keyOf(job), kMaxEntryBytes);
    } catch (const std::system_error&) {
      return false;
    }
    // "<method> <sha256 of the payload>\n<payload>"
    const size_t line = entry.find('\n');
    if (line == std::string::npos || line < 66) return false;
    const std::string method = entry.substr(0, line - 65);
    const std::string digest = entry.substr(line - 64, 64);
    std::string payload = entry.substr(line + 1);
    if (lowerHex(Sha256::of(payload)) != digest) return false;
    if (method == "new") {
      job.source = Source::kNew;
    } else if (const std::optional<PatchMethod> patch = patchMethodNamed(method)) {
      if (job.base == nullptr) return false;
      job.source = Source::kPatched;
      job.method = *patch;
    } else {
      return false;
    }
    job.payload = std::move(payload);
    job.fromCache = true;
    return true;
  }

  void store(const FileJob& job) const {
    const std::string_view method = job.source == Source::kNew ? "new" : patchMethodName(job.method);
    const std::string entry = std::string(method) + " " + lowerHex(Sha256::of(job.payload)) + "\n" + job.payload;
    if (entry.size() > kMaxEntryBytes) return;
    try {
      // Unflushed: an entry lost to a power cut is made again, and one cut short is refused.
      fs::AtomicWriteOptions write;
      write.mode = 0644;
      write.flush = false;
      fs::writeFileAtomically((path_ / keyOf(job)).string(), entry, write);
    } catch (const std::system_error&) {
      // A cache that cannot be written costs time, nothing else.
    }
  }

 private:
  static constexpr size_t kMaxEntryBytes = size_t{1} << 31;
  std::string version_;
  UniqueFd folder_;
  stdfs::path path_;
};

// Whether a patch of `patchBytes` is smaller than `content` compressed alone at kLevel by a
// clear margin, for a file too large to find out by compressing it (at kLevel, minutes for
// the main library of a large program): the file at kQuickLevel (`quickBytes`) times the
// ratio of the two levels over kSamples slices of it, less a tenth.
bool clearlyBeatsAlone(std::string_view content, size_t quickBytes, size_t patchBytes) {
  if (content.size() < kSampledFromBytes) return false;
  uint64_t best = 0;
  uint64_t quick = 0;
  for (size_t i = 0; i < kSamples; ++i) {
    const std::string_view slice = content.substr(content.size() / kSamples * i, kSampleBytes);
    best += compressPayload(slice, {}).size();
    quick += compressPayload(slice, {}, kQuickLevel).size();
  }
  const double estimate = static_cast<double>(quickBytes) * static_cast<double>(best) / static_cast<double>(quick);
  return static_cast<double>(patchBytes) < 0.9 * estimate;
}

// Makes the payload of one file within its plan: the smallest of compressing it alone and
// its patches against the base's file.
//
// Level kLevel against the base as a prefix is the slow step: minutes for the main library
// of a large program, where the suffix patch takes a fraction of that and is often several
// times smaller. So for a large file the suffix patch comes first, and the prefix patch at
// kLevel is made only when the prefix patch at kQuickPatchLevel is within kQuickMargin of
// it: kLevel does not make a patch four times smaller than kQuickPatchLevel does (about
// 2.7 times on a library whose code moved throughout).
//
// Compressing alone at kLevel costs about as much as the patch, so it is tried only where it
// could win: when the best patch is at most a quarter of the file compressed alone at
// kQuickLevel, level 19 would have to make the file four times smaller than that quick level
// does, which it does not on the content of a program (typically 10 to 30 % smaller); for a
// large file, also when the best patch is clearly below the estimate of clearlyBeatsAlone.
// The suffix patch of a large file is aligned on up to `threads` threads, which the largest
// files, taken first, share with the rest. Against a base larger than one piece's prefix the
// prefix patch is sliced (sliced_diff.h), its pieces made on up to `threads` threads too.
void encode(FileJob& job, int baseFd, int targetFd, unsigned threads) {
  const std::string& path = *job.path;
  if (job.streamed) {
    job.payload = compressStreamed(targetFd, path, job.entry->size, job.wholeLevel);
    return;
  }
  const std::string content = readFile(targetFd, path, UINT64_MAX >> 1);
  if (job.base == nullptr) {
    job.payload = compressPayload(content, {});
    return;
  }
  const std::string prefix = readFile(baseFd, path, kMaxPrefixBytes);
  // The suffix patch wins only where it saves more than the manifest member that names it
  // costs: executables whose code moved, mostly.
  std::optional<std::string> suffix = makeSuffixPatch(prefix, content, threads);
  const size_t suffixCost = suffix ? suffix->size() + kSuffixMemberBytes : SIZE_MAX;
  const bool sliced = slicedPatch(prefix.size());
  const auto patchAt = [&](int level) {
    return sliced ? makeSlicedPatch(prefix, content, level, threads) : compressPayload(content, prefix, level);
  };
  if (content.size() >= kSampledFromBytes && suffix) {
    job.payload = patchAt(kQuickPatchLevel);
    if (job.payload.size() < suffixCost * kQuickMargin) job.payload = patchAt(kLevel);
  } else {
    job.payload = patchAt(kLevel);
  }
  job.source = Source::kPatched;
  job.method = sliced ? PatchMethod::kSliced : PatchMethod::kZstdPrefix;
  size_t best = job.payload.size() + (sliced ? kSlicedMemberBytes : 0);
  if (suffixCost < best) {
    job.payload = std::move(*suffix);
    job.method = PatchMethod::kSuffix;
    best = suffixCost;
  }
  const size_t quick = compressPayload(content, {}, kQuickLevel).size();
  if (best > quick / kQuickMargin && !clearlyBeatsAlone(content, quick, best)) {
    std::string alone = compressPayload(content, {});
    if (alone.size() <= best) {
      job.payload = std::move(alone);
      job.source = Source::kNew;
      job.method = PatchMethod::kZstdPrefix;
    }
  }
}

// Makes every job's payload on `threads` threads, each file on one thread, within the bound.
void encodeAll(std::vector<FileJob>& jobs, unsigned threads, uint64_t maxMemory, const PayloadCache& cache, int baseFd,
               int targetFd) {
  MemoryBudget budget(maxMemory);
  // The largest first, so that no thread is left with a large file when the others are done.
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto cost = [&](size_t i) { return jobs[i].entry->size + (jobs[i].base ? jobs[i].base->size : 0); };
    return cost(a) > cost(b);
  });
  forEachInParallel(jobs.size(), threads, [&](size_t i) {
    FileJob& job = jobs[order[i]];
    if (cache && cache.load(job)) return;
    {
      const MemoryBudget::Share share(budget, job.memory);
      encode(job, baseFd, targetFd, threads);
    }
    if (cache) cache.store(job);
  });
}

// Writes the members, the manifest's among them, as described at writeDeltaArchive.
void writeMembers(const stdfs::path& out, const std::string& bundle, std::vector<DeltaMember> members) {
  std::sort(members.begin(), members.end(), [](const DeltaMember& a, const DeltaMember& b) { return a.name < b.name; });
  // The ZIP format keeps local time: fix the zone so that the bytes do not depend on it.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::error_code ignored;
  stdfs::remove(out, ignored);
  int error = 0;
  zip_t* archive = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + out.string());
  try {
    for (const DeltaMember& member : members) {
      const std::string name = bundle + "/" + member.name;
      zip_source_t* source = zip_source_buffer(archive, member.bytes.data(), member.bytes.size(), 0);
      if (source == nullptr) throw std::runtime_error(zip_strerror(archive));
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        throw std::runtime_error(zip_strerror(archive));
      }
      const auto at = static_cast<zip_uint64_t>(index);
      if (zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0 ||
          zip_file_set_mtime(archive, at, kMemberTime, 0) != 0 ||
          zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0) {
        throw std::runtime_error(zip_strerror(archive));
      }
    }
    if (zip_close(archive) != 0) throw std::runtime_error(std::string("cannot write ") + out.string() + ": " + zip_strerror(archive));
  } catch (...) {
    zip_discard(archive);
    stdfs::remove(out, ignored);
    throw;
  }
}

}  // namespace

std::string codecsNote() {
  return std::string("zstd ") + ZSTD_versionString() + " level " + std::to_string(kLevel) + " (manifest " +
         std::to_string(kManifestLevel) + "); suffix " +
         std::string(kSuffixPatchMagic, sizeof kSuffixPatchMagic) + "; sliced " +
         std::string(kSlicedPatchMagic, sizeof kSlicedPatchMagic);
}

uint64_t patchMemoryEstimate(uint64_t baseSize, uint64_t size, unsigned threads) {
  const uint64_t bound = ZSTD_compressBound(static_cast<size_t>(size));
  // The content, and its payload compressed alone.
  const uint64_t alone = bound + contextEstimate(kLevel, size, 0);
  if (baseSize == 0) return size + alone;
  // The base beside it; then either the prefix patch's context and payload (or the sliced
  // patch's pieces), or the suffix patch's: the base's suffix array (4 bytes a byte), its
  // decoded content (at most twice the file's size and the allowance) and its frame,
  // compressed without the prefix. Compressing alone comes after them, beside the best
  // patch's payload.
  const uint64_t prefixPatch = slicedPatch(baseSize) ? slicedPatchMemoryEstimate(baseSize, size, kLevel, threads)
                                                    : contextEstimate(kLevel, size, baseSize) + bound;
  uint64_t patch = prefixPatch;
  if (suffixPatchPossible(baseSize, size)) {
    patch = std::max(patch, 4 * (baseSize + 1) + 2 * suffixPatchLimit(size) +
                                contextEstimate(kLevel, suffixPatchLimit(size), 0));
  }
  return size + baseSize + std::max(patch, alone + bound);
}

ScannedBundle scanBundle(const stdfs::path& bundle, unsigned threads) {
  ScannedBundle scanned;
  scanned.path = bundle;
  const codesign::StaticCode code = codesign::StaticCode::createWithPath(bundle);
  const codesign::SigningInformation info = code.signingInformation();
  scanned.codeHash = lowerHex(info.unique.data(), info.unique.size());
  scanned.sealed = code.sealedFileDigests();
  const UniqueFd root = openFolder(bundle.string(), false);
  std::vector<std::pair<const std::string*, BundleEntry*>> files;
  TreeWalk walk(fs::reopenFolder(root.get()), false);
  while (const WalkEntry* item = walk.next()) {
    if (item->statError != 0) throwErrno(item->statError, "lstat");
    BundleEntry entry;
    entry.mode = item->status.st_mode & 07777;
    if (item->isDirectory()) {
      entry.kind = ItemKind::kFolder;
    } else if (item->isLink()) {
      entry.kind = ItemKind::kLink;
      entry.target = fs::readLinkAt(item->parentFd, item->name);
      if (entry.target.size() > kMaxLinkTarget) throw std::runtime_error(item->path + ": link target too long");
    } else if (item->isRegularFile()) {
      entry.kind = ItemKind::kFile;
      entry.size = static_cast<uint64_t>(item->status.st_size);
    } else {
      throw std::runtime_error(item->path + " is neither a file, a folder nor a link");
    }
    const auto [at, added] = scanned.entries.emplace(item->path, std::move(entry));
    if (at->second.kind == ItemKind::kFile) files.emplace_back(&at->first, &at->second);
  }
  // The digests, on every thread: what a bundle of many files costs.
  forEachInParallel(files.size(), threads, [&](size_t i) {
    const auto [path, entry] = files[i];
    const UniqueFd fd = openFileBeneath(root.get(), *path);
    std::vector<char> buffer(1 << 20);
    Sha256 digest;
    uint64_t read = 0;
    for (;;) {
      const size_t n = fs::readSome(fd.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      digest.update(buffer.data(), n);
      read += n;
    }
    if (read != entry->size) throw std::runtime_error(*path + " changed while it was read");
    entry->sha256 = lowerHex(digest.finish());
  });
  return scanned;
}

std::string compressPayload(std::string_view content, std::string_view prefix, int level, LongMatching longMatching) {
  CContext context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level), "level");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog,
                               windowLogFor(prefix.size() + content.size(), prefix.size())),
        "window");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0), "checksum");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0), "dictionary id");
  check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1), "content size");
  if (!prefix.empty()) {
    if (longMatching == LongMatching::kAnyPrefix || prefix.size() > (size_t{1} << 23)) {
      check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1), "long matching");
    }
    check(ZSTD_CCtx_refPrefix(context.get(), prefix.data(), prefix.size()), "prefix");
  }
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), content.data(), content.size());
  check(size, "compress");
  out.resize(size);
  return out;
}

void writeDeltaArchive(const stdfs::path& out, const std::string& bundle, std::string_view manifestJson,
                       std::vector<DeltaMember> members) {
  members.push_back(DeltaMember{kManifestName, compressPayload(manifestJson, {}, kManifestLevel)});
  writeMembers(out, bundle, std::move(members));
}

void writeDelta(const stdfs::path& out, MadeDelta&& made) {
  made.members.push_back(DeltaMember{kManifestName, std::move(made.manifestFrame)});
  writeMembers(out, made.summary.manifest.bundle, std::move(made.members));
}

MadeDelta makeDelta(const ScannedBundle& base, const ScannedBundle& target, const CreateOptions& options) {
  MadeDelta made;
  DeltaSummary& summary = made.summary;
  DeltaManifest& manifest = summary.manifest;
  manifest.bundle = target.path.filename().string();
  if (manifest.bundle.empty()) manifest.bundle = target.path.parent_path().filename().string();
  manifest.base = base.codeHash;
  manifest.target = target.codeHash;
  if (options.recordProducer) {
    manifest.producer = options.producer;
    manifest.codecs = codecsNote();
  }

  // Where each content of the base can be found, the first path in order.
  std::map<std::string, std::string> baseByContent;
  for (const auto& [path, entry] : base.entries) {
    if (entry.kind == ItemKind::kFile) baseByContent.emplace(entry.sha256 + ":" + std::to_string(entry.size), path);
  }
  std::vector<FileJob> jobs;
  for (const auto& [path, entry] : target.entries) {
    DeltaItem item;
    item.path = path;
    item.kind = entry.kind;
    if (entry.kind == ItemKind::kFolder) {
      item.mode = entry.mode;
      ++summary.folders;
    } else if (entry.kind == ItemKind::kLink) {
      item.target = entry.target;
      ++summary.links;
    } else {
      item.mode = entry.mode;
      item.size = entry.size;
      item.sha256 = entry.sha256;
      summary.newBytes += entry.size;
      const auto samePath = base.entries.find(path);
      const bool samePathFile = samePath != base.entries.end() && samePath->second.kind == ItemKind::kFile;
      const auto sameContent = baseByContent.find(entry.sha256 + ":" + std::to_string(entry.size));
      if (samePathFile && samePath->second.sha256 == entry.sha256 && samePath->second.size == entry.size) {
        item.source = Source::kUnchanged;
        item.basePath = path;
      } else if (sameContent != baseByContent.end()) {
        item.source = Source::kUnchanged;
        item.basePath = sameContent->second;
      } else {
        FileJob job;
        job.path = &path;
        job.entry = &entry;
        if (samePathFile && samePath->second.size <= kMaxPrefixBytes) job.base = &samePath->second;
        plan(job, options.maxMemory, std::max(1u, options.jobs));
        jobs.push_back(std::move(job));
      }
      if (item.source == Source::kUnchanged) {
        const auto seal = base.sealed.find(item.basePath);
        if (seal != base.sealed.end() && lowerHex(seal->second) == item.sha256) item.sha256.clear();
      }
    }
    manifest.items.push_back(std::move(item));
  }

  const PayloadCache cache(options.cache, options.producer + "; " + codecsNote() + "; " + kPayloadRules);
  const UniqueFd baseFd = openFolder(base.path.string(), false);
  const UniqueFd targetFd = openFolder(target.path.string(), false);
  encodeAll(jobs, options.jobs, options.maxMemory, cache, baseFd.get(), targetFd.get());

  // Payloads are numbered in the items' order, whatever order they were made in.
  auto job = jobs.begin();
  for (DeltaItem& item : manifest.items) {
    if (item.kind == ItemKind::kFile && item.source != Source::kUnchanged) {
      if (job == jobs.end() || *job->path != item.path) throw std::logic_error("the payloads are out of order");
      item.source = job->source;
      item.patch = job->method;
      if (item.source == Source::kPatched) {
        item.basePath = item.path;
        item.baseSha256 = job->base->sha256;
      }
      if (!job->wholeReason.empty()) summary.sentWhole.push_back(WholeFile{item.path, job->wholeReason});
      if (job->fromCache) ++summary.cacheHits;
      item.payload = payloadName(made.members.size() + 1);
      summary.payloadBytes += job->payload.size();
      made.members.push_back(DeltaMember{item.payload, std::move(job->payload)});
      ++job;
    }
    if (item.kind == ItemKind::kFile) countFile(summary, item);
  }
  const std::string json = encodeManifest(manifest);
  if (options.alterPayloadsForTesting) options.alterPayloadsForTesting(made.members);
  // The manifest's frame is made while the payloads are checked: level 19 over the manifest
  // of a bundle of many files takes about as long as the check.
  CreateOptions checking = options;
  checking.jobs = std::max(1u, options.jobs - 1);
  if (options.maxMemory != 0) {
    const uint64_t manifestMemory = 2 * json.size() + contextEstimate(kManifestLevel, json.size(), 0);
    checking.maxMemory = options.maxMemory > manifestMemory ? options.maxMemory - manifestMemory : 1;
  }
  forEachInParallel(2, options.jobs, [&](size_t task) {
    if (task == 0) {
      made.manifestFrame = compressPayload(json, {}, kManifestLevel);
    } else {
      checkDelta(json, made.members, base, target, checking);
    }
  });
  // And the frame holds that manifest, as the helper will read it.
  std::string framed;
  decodeFrame(made.manifestFrame, {}, kMaxManifestBytes, [&](const char* data, size_t size) { framed.append(data, size); });
  if (framed != json) throw std::runtime_error("the delta does not make the new bundle: its manifest's frame is not the manifest");
  summary.manifestBytes = made.manifestFrame.size();
  return made;
}

void checkDelta(std::string_view manifestJson, const std::vector<DeltaMember>& members, const ScannedBundle& base,
                const ScannedBundle& target, const CreateOptions& options) {
  const auto fail = [](const std::string& what) { throw std::runtime_error("the delta does not make the new bundle: " + what); };
  // What the helper reads: the manifest by its strict decoder, the digests it leaves out from
  // the base's seal.
  DeltaManifest manifest;
  try {
    manifest = decodeManifest(manifestJson);
    resolveSealed(manifest, base.sealed);
  } catch (const InstallFailure& failure) {
    fail("the manifest is refused: " + failure.message() + (failure.detail().empty() ? "" : ": " + failure.detail()));
  }
  if (manifest.base != base.codeHash || manifest.target != target.codeHash) fail("the manifest names other bundles");
  // Paths are unique (the decoder saw to it), so as many items as the bundle has, each one
  // of them, are all of them.
  if (manifest.items.size() != target.entries.size()) {
    fail("the manifest has " + std::to_string(manifest.items.size()) + " items, the bundle " +
         std::to_string(target.entries.size()));
  }
  std::map<std::string_view, std::string_view> payloads;
  for (const DeltaMember& member : members) payloads.emplace(member.name, member.bytes);
  const UniqueFd baseFd = openFolder(base.path.string(), false);
  const UniqueFd targetFd = openFolder(target.path.string(), false);
  // Items first, in order; then the decoding of payloads on every thread, within the bound.
  std::vector<const DeltaItem*> decoded;
  for (const DeltaItem& item : manifest.items) {
    const auto found = target.entries.find(item.path);
    if (found == target.entries.end()) fail(item.path + " is not in the new bundle");
    const BundleEntry& entry = found->second;
    if (entry.kind != item.kind) fail(item.path + " is of another kind");
    if (item.kind == ItemKind::kLink) {
      if (item.target != entry.target) fail(item.path + " links elsewhere");
      continue;
    }
    if (item.mode != entry.mode) fail(item.path + " has another mode");
    if (item.kind == ItemKind::kFolder) continue;
    if (item.size != entry.size || item.sha256 != entry.sha256) fail(item.path + " has another size or digest");
    const auto seal = target.sealed.find(item.path);
    if (seal != target.sealed.end() && lowerHex(seal->second) != item.sha256) {
      fail(item.path + " is not what the new bundle's seal holds");
    }
    if (item.source == Source::kUnchanged) {
      const auto from = base.entries.find(item.basePath);
      if (from == base.entries.end() || from->second.kind != ItemKind::kFile || from->second.sha256 != item.sha256 ||
          from->second.size != item.size) {
        fail(item.path + ": the base's " + item.basePath + " does not hold its content");
      }
      continue;
    }
    if (payloads.count(item.payload) == 0) fail(item.path + ": its payload is missing");
    decoded.push_back(&item);
  }
  // Decoding takes less than making took: the base, the decoded file (which is also the
  // decoder's window) and, for a suffix patch, its decoded content.
  MemoryBudget budget(options.maxMemory);
  forEachInParallel(decoded.size(), options.jobs, [&](size_t i) {
    const DeltaItem& item = *decoded[i];
    const uint64_t baseSize = item.source == Source::kPatched ? base.entries.at(item.basePath).size : 0;
    const MemoryBudget::Share share(budget, std::min(options.maxMemory, patchMemoryEstimate(baseSize, item.size)));
    std::string prefix;
    if (item.source == Source::kPatched) {
      prefix = readFile(baseFd.get(), item.basePath, kMaxPrefixBytes);
      if (lowerHex(Sha256::of(prefix)) != item.baseSha256) fail(item.path + ": its patch's base is another file");
    }
    // The decoded content against the new file's, piece by piece, and its digest.
    std::string content(item.size, '\0');
    try {
      decodeItemContent(item, prefix, memoryReader(payloads.at(item.payload)), content);
    } catch (const InstallFailure& failure) {
      fail(item.path + ": " + failure.message() + (failure.detail().empty() ? "" : ": " + failure.detail()));
    }
    const UniqueFd file = openFileBeneath(targetFd.get(), item.path);
    std::vector<char> buffer(1 << 20);
    for (uint64_t offset = 0; offset < content.size();) {
      const size_t n = fs::readSomeAt(file.get(), buffer.data(), std::min<uint64_t>(buffer.size(), content.size() - offset), offset);
      if (n == 0 || std::memcmp(buffer.data(), content.data() + offset, n) != 0) {
        fail(item.path + " differs at byte " + std::to_string(offset));
      }
      offset += n;
    }
    Sha256 digest;
    digest.update(content.data(), content.size());
    if (lowerHex(digest.finish()) != item.sha256) fail(item.path + " does not have its digest");
  });
}

DeltaSummary createDelta(const stdfs::path& base, const stdfs::path& target, const stdfs::path& out,
                         const CreateOptions& options) {
  MadeDelta made = makeDelta(scanBundle(base, options.jobs), scanBundle(target, options.jobs), options);
  DeltaSummary summary = made.summary;
  writeDelta(out, std::move(made));
  summary.archiveBytes = stdfs::file_size(out);
  return summary;
}

DeltaSummary inspectDelta(const stdfs::path& delta) {
  int error = 0;
  zip_t* archive = zip_open(delta.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) throw std::runtime_error(delta.string() + " is not a readable ZIP archive");
  DeltaSummary summary;
  try {
    std::string manifestText;
    bool found = false;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t status;
      if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &status) != 0) continue;
      const std::string name = status.name;
      const bool isManifest = name.ends_with(std::string("/") + kManifestName) &&
                              name.find('/') == name.size() - std::string(kManifestName).size() - 1;
      if (!isManifest) {
        summary.payloadBytes += status.size;
        continue;
      }
      if (status.size > kMaxManifestBytes) throw std::runtime_error("the manifest is too large");
      std::string compressed(static_cast<size_t>(status.size), '\0');
      zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      if (file == nullptr) throw std::runtime_error("cannot read the manifest");
      const zip_int64_t got = zip_fread(file, compressed.data(), compressed.size());
      zip_fclose(file);
      if (got != static_cast<zip_int64_t>(compressed.size())) throw std::runtime_error("cannot read the manifest");
      summary.manifestBytes = compressed.size();
      decodeFrame(compressed, {}, kMaxManifestBytes, [&](const char* data, size_t size) { manifestText.append(data, size); });
      found = true;
    }
    if (!found) throw std::runtime_error(delta.string() + " holds no manifest");
    summary.manifest = decodeManifest(manifestText);
  } catch (...) {
    zip_discard(archive);
    throw;
  }
  zip_discard(archive);
  for (const DeltaItem& item : summary.manifest.items) {
    if (item.kind == ItemKind::kFolder) ++summary.folders;
    if (item.kind == ItemKind::kLink) ++summary.links;
    if (item.kind != ItemKind::kFile) continue;
    summary.newBytes += item.size;
    countFile(summary, item);
  }
  summary.archiveBytes = stdfs::file_size(delta);
  return summary;
}

}  // namespace mirelo::delta
