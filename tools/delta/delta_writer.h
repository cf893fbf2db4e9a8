#pragma once

// Making delta updates: the producer behind `mirelo-delta create`, and the pieces that tests
// use to write deltas of their own making.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256.h"
#include "update-format/delta/delta_manifest.h"

namespace mirelo::delta {

// The zstd level of every payload.
inline constexpr int kLevel = 19;
// The zstd level of the manifest: level 19 makes the manifest of a bundle of 5,000 files 0.2 %
// smaller (under 50 bytes) in four times the time, which every delta spends on one thread.
inline constexpr int kManifestLevel = 17;

// The codecs that make a delta's payloads and their versions, as the manifest records them
// ("zstd 1.5.4 level 19 (manifest 17); suffix MSP1"): the same inputs give the same bytes only with the
// same codecs.
std::string codecsNote();

// One file of a bundle that was sent whole, and why.
struct WholeFile {
  std::string path;
  std::string reason;
};

// What a delta holds, as `create` and `show` report it.
struct DeltaSummary {
  DeltaManifest manifest;
  uint64_t unchanged = 0, patched = 0, added = 0, folders = 0, links = 0;
  uint64_t suffixPatched = 0;  // of the patched files, those with a suffix patch
  uint64_t slicedPatched = 0;  // and those with a sliced patch
  uint64_t newBytes = 0;      // the new bundle's file content
  uint64_t payloadBytes = 0;  // compressed payloads
  uint64_t manifestBytes = 0; // the compressed manifest
  uint64_t archiveBytes = 0;  // the delta file itself
  // Of the new files, those that had a base file but went whole since a patch would have
  // needed more memory than allowed (create only; show cannot tell them from other new files).
  std::vector<WholeFile> sentWhole;
  uint64_t cacheHits = 0;  // payloads taken from the cache (create only)
};

// One member below the delta's top-level folder ("payloads/000001").
struct DeltaMember {
  std::string name;
  std::string bytes;
};

// One item of a bundle on disk.
struct BundleEntry {
  ItemKind kind = ItemKind::kFile;
  uint32_t mode = 0;
  std::string target;  // links
  uint64_t size = 0;   // files
  std::string sha256;  // files
};

// A signed bundle as the producer reads it, once for every delta made from or to it: its
// code-directory hash, every item below it by relative path (sorted, so folders come before
// what they hold; links not followed) and the file digests its signature seals. Files are
// hashed on `threads` threads.
struct ScannedBundle {
  std::filesystem::path path;
  std::string codeHash;
  std::map<std::string, BundleEntry> entries;
  std::map<std::string, Sha256Digest> sealed;
};
// Throws std::runtime_error, std::system_error or codesign errors.
ScannedBundle scanBundle(const std::filesystem::path& bundle, unsigned threads = 1);

struct CreateOptions {
  // The tool and its version, recorded in the manifest ("mirelo-delta 1.4.0"); empty: none.
  std::string producer;
  // Whether the manifest names the producer and the codecs ("producer", "codecs"): helpers
  // made before those members refuse a manifest that has them.
  bool recordProducer = true;
  // Threads that make the payloads of changed files; the output does not depend on it.
  unsigned jobs = 1;
  // The memory that the payloads being made may take together (0: no bound). A file whose
  // patch would need more on its own is sent whole, compressed with less memory where it
  // must be; the output depends on the bound, never on the order the files were made in.
  uint64_t maxMemory = 0;
  // A folder of payloads made before, by (base file digest, new file digest, method, tool
  // version); empty: none. Read and added to; a damaged entry is made again.
  std::filesystem::path cache;
  // Called with the payloads before the delta is checked: a test's way to damage a codec's
  // output and see the check catch it.
  std::function<void(std::vector<DeltaMember>&)> alterPayloadsForTesting;
};

// The estimate of the memory that the producer needs to make the payload of one file of
// `size` bytes against a base file of `baseSize` bytes (0: none), with both held in memory,
// on `threads` threads (a sliced patch makes its pieces in parallel).
uint64_t patchMemoryEstimate(uint64_t baseSize, uint64_t size, unsigned threads = 1);

// How a prefix is matched: long-distance matching for a prefix over 8 MiB (as zstd's
// --patch-from does), or for any prefix (the pieces of a sliced patch, whose prefixes are
// stretches of the base put together, where the match finders of the lower levels keep too
// few positions of a few MiB).
enum class LongMatching { kLargePrefix, kAnyPrefix };

// `content` compressed as one zstd frame at `level`, against `prefix` when it is not empty,
// with a window that covers prefix and content up to 2^kMaxWindowLog. Deterministic: one
// thread, no dictionary id, no checksum.
std::string compressPayload(std::string_view content, std::string_view prefix, int level = kLevel,
                            LongMatching longMatching = LongMatching::kLargePrefix);

// Writes the delta ZIP: "<bundle>/manifest.zst" holding `manifestJson` compressed (at
// kManifestLevel), then the
// members, all stored (they are compressed already), sorted by name, with a fixed time and
// mode 0644, so that equal inputs give equal bytes. Replaces `out`. Throws std::runtime_error.
void writeDeltaArchive(const std::filesystem::path& out, const std::string& bundle, std::string_view manifestJson,
                       std::vector<DeltaMember> members);

// A delta made in memory, checked, not yet written.
struct MadeDelta {
  DeltaSummary summary;
  std::string manifestFrame;  // the manifest's JSON compressed as "manifest.zst" holds it
  std::vector<DeltaMember> members;
};

// Writes `made` as writeDeltaArchive does.
void writeDelta(const std::filesystem::path& out, MadeDelta&& made);

// Makes the delta from the signed bundle `base` to the signed bundle `target`. Each file of
// the target is unchanged (an item of the base with the same content, at the same path if
// there is one), patched (against the base's item of the same path, when that is a file of
// at most kMaxPrefixBytes and a patch is smaller than compressing alone: the zstd prefix
// patch, or the suffix patch where that is smaller still by more than the manifest member
// that names it), or new. Then checks it (checkDelta). Throws std::runtime_error,
// std::system_error or codesign errors.
MadeDelta makeDelta(const ScannedBundle& base, const ScannedBundle& target, const CreateOptions& options);

// Applies the delta of `manifestJson` and `members` to `base` with the decoders that the
// update helper runs (the strict manifest decoder, the base seal's digests for what the
// manifest leaves out, the payload decoding of item_content.h) and compares the result with
// `target`: every item with its kind, mode and link text, every file byte for byte and by
// its digest, the target's seal included. Payloads are decoded on `options.jobs` threads
// within `options.maxMemory`. Throws std::runtime_error naming the first difference.
// (makeDelta also checks that the manifest's frame decodes to `manifestJson`.)
void checkDelta(std::string_view manifestJson, const std::vector<DeltaMember>& members, const ScannedBundle& base,
                const ScannedBundle& target, const CreateOptions& options = {});

// makeDelta, then writes the delta to `out`.
DeltaSummary createDelta(const std::filesystem::path& base, const std::filesystem::path& target,
                         const std::filesystem::path& out, const CreateOptions& options = {});

// Reads a delta file's manifest (decoded strictly) and sizes. Throws.
DeltaSummary inspectDelta(const std::filesystem::path& delta);

}  // namespace mirelo::delta
