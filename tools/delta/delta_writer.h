#pragma once

// Making delta updates: the producer behind `mirelo-delta create`, and the pieces that tests
// use to write deltas of their own making.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update-format/delta/delta_manifest.h"

namespace mirelo::delta {

// The zstd level of every payload and of the manifest.
inline constexpr int kLevel = 19;

// What a delta holds, as `create` and `show` report it.
struct DeltaSummary {
  DeltaManifest manifest;
  uint64_t unchanged = 0, patched = 0, added = 0, folders = 0, links = 0;
  uint64_t suffixPatched = 0;  // of the patched files, those with a suffix patch
  uint64_t newBytes = 0;      // the new bundle's file content
  uint64_t payloadBytes = 0;  // compressed payloads
  uint64_t manifestBytes = 0; // the compressed manifest
  uint64_t archiveBytes = 0;  // the delta file itself
};

// One member below the delta's top-level folder ("payloads/000001").
struct DeltaMember {
  std::string name;
  std::string bytes;
};

// `content` compressed as one zstd frame at kLevel, against `prefix` when it is not empty,
// with a window that covers prefix and content up to 2^kMaxWindowLog. Deterministic: one
// thread, no dictionary id, no checksum.
std::string compressPayload(std::string_view content, std::string_view prefix);

// Writes the delta ZIP: "<bundle>/manifest.zst" holding `manifestJson` compressed, then the
// members, all stored (they are compressed already), sorted by name, with a fixed time and
// mode 0644, so that equal inputs give equal bytes. Replaces `out`. Throws std::runtime_error.
void writeDeltaArchive(const std::filesystem::path& out, const std::string& bundle, std::string_view manifestJson,
                       std::vector<DeltaMember> members);

// Makes the delta from the signed bundle `base` to the signed bundle `target` and writes it
// to `out`. Each file of the target is unchanged (an item of the base with the same content,
// at the same path if there is one), patched (against the base's item of the same path,
// when that is a file of at most kMaxPrefixBytes and a patch is smaller than compressing
// alone: the zstd prefix patch, or the suffix patch where that is smaller still by more than
// the manifest member that names it), or new. Throws std::runtime_error, std::system_error or codesign errors.
DeltaSummary createDelta(const std::filesystem::path& base, const std::filesystem::path& target,
                         const std::filesystem::path& out);

// Reads a delta file's manifest (decoded strictly) and sizes. Throws.
DeltaSummary inspectDelta(const std::filesystem::path& delta);

}  // namespace mirelo::delta
