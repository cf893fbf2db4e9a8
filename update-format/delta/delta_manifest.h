#pragma once

// The manifest of a delta update: how to build every item of a new bundle from the installed
// bundle and the payloads that travel with the manifest.
//
// A delta is a ZIP archive with one top-level folder named after the new bundle
// ("Mirelo.app/"), so that the vetting of update archives applies to it unchanged. The folder
// holds "manifest.zst" (this manifest as JSON, compressed with zstd) and the payloads
// "payloads/<number>". The JSON is one object:
//
//   "format"  1
//   "bundle"  the new bundle's folder name, equal to the archive's top-level folder
//   "base"    the code-directory hash of the bundle the delta was made from (40 hex digits)
//   "target"  the code-directory hash of the new bundle
//   "producer" optional: the tool that made the delta and its version ("mirelo-delta 1.4.0")
//   "codecs"   optional: the codecs of the payloads and their versions ("zstd 1.5.4 ...")
//             Both are printable ASCII of at most kMaxNoteBytes, for people and for caches;
//             nothing is decided by them, and deltas made before them lack them.
//   "items"   every item of the new bundle but its root folder, each folder before what it
//             holds; each item an object with "path" (relative to the bundle) and "kind":
//     "folder": "mode"
//     "link":   "target", the link's text
//     "file":   "mode", "size" and "sha256" of the new content, and "source":
//       "unchanged": the item of the installed bundle that already holds exactly this
//                    content: "basePath", left out when it is "path"; "sha256" is left out
//                    when the installed bundle's signature seals that item (its code
//                    directory, resource seal or a nested bundle's), whose digest then
//                    stands for it;
//       "patched":   "basePath" and "baseSha256" of the installed item, "payload", and
//                    optionally "patch", the method of the payload: without it the payload
//                    is the new content compressed with zstd against the installed content
//                    as prefix; "suffix" makes it a suffix patch (suffix_patch.h),
//                    "sliced" a sliced patch (sliced_patch.h), and no other value is
//                    accepted;
//       "new":       "payload": the new content compressed with zstd on its own.
//
// Encoding is deterministic: object members sorted by name, no whitespace, items in the order
// given (the producer sorts them by path). Decoding is strict: every member must be present
// with its type and nothing else may be; see decodeManifest.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/failure_reasons.h"

namespace mirelo::delta {

enum class ItemKind { kFolder, kFile, kLink };
enum class Source { kUnchanged, kPatched, kNew };
// How a patched item's payload makes its content from the base item.
enum class PatchMethod { kZstdPrefix, kSuffix, kSliced };

// The name of a method: "zstd", "suffix" or "sliced". A manifest's "patch" member names the
// last two; the zstd prefix patch is its absence.
std::string_view patchMethodName(PatchMethod method);
// The method of that name, if there is one.
std::optional<PatchMethod> patchMethodNamed(std::string_view name);

struct DeltaItem {
  std::string path;
  ItemKind kind = ItemKind::kFile;
  uint32_t mode = 0;   // folders and files
  std::string target;  // links
  // Files only.
  uint64_t size = 0;
  // Empty for an unchanged item whose digest the base's signature seals (resolveSealed).
  std::string sha256;
  Source source = Source::kNew;
  std::string basePath;    // unchanged (equal to path when the manifest leaves it out) and patched
  std::string baseSha256;  // patched
  std::string payload;     // patched and new
  PatchMethod patch = PatchMethod::kZstdPrefix;  // patched

  friend bool operator==(const DeltaItem&, const DeltaItem&) = default;
};

struct DeltaManifest {
  std::string bundle;
  std::string base;
  std::string target;
  std::string producer;  // empty: left out
  std::string codecs;    // empty: left out
  std::vector<DeltaItem> items;

  friend bool operator==(const DeltaManifest&, const DeltaManifest&) = default;
};

inline constexpr int kFormat = 1;
inline constexpr char kManifestName[] = "manifest.zst";
inline constexpr char kPayloadFolder[] = "payloads";

// Limits that any delta must keep. The item count is that of an update archive's entries.
inline constexpr size_t kMaxItems = 99'998;
inline constexpr size_t kMaxManifestBytes = 32u << 20;
inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxLinkTarget = 4095;
inline constexpr size_t kMaxNoteBytes = 256;
// A declared size beyond this is refused outright; below it the space check decides.
inline constexpr uint64_t kMaxItemSize = uint64_t{1} << 40;

// The payload member of item number `index` (counted from 1): "payloads/000001".
std::string payloadName(size_t index);

// The JSON text of `manifest`, deterministic as described above.
std::string encodeManifest(const DeltaManifest& manifest);

// Gives every unchanged item without a "sha256" the digest that `sealed` (the base bundle's
// sealed file digests by path, codesign::StaticCode::sealedFileDigests) holds for its base
// item. Throws InstallFailure::invalid(contract::kInvalidDeltaMessage) when the seal does not name it.
void resolveSealed(DeltaManifest& manifest, const std::map<std::string, std::array<unsigned char, 32>>& sealed);

// Decodes and checks a manifest's JSON text. Beyond types and members: "format" is 1;
// "bundle" is one path component ending in ".app"; "producer" and "codecs", when present,
// are 1 to kMaxNoteBytes of printable ASCII; the hashes are lower-case hexadecimal of
// their length ("sha256" may be left out of an unchanged item, and "basePath" too, which then
// is "path"); there are 1 to kMaxItems items; every path and base path is relative and
// plain (no empty, "." or ".." pieces, no leading or trailing "/", at most kMaxPathBytes)
// and keeps the path rules of archive entries (path_validation.h), links included, so no
// item and no link target leaves the bundle; every item's folder is an earlier folder item;
// modes allow no write by group or others and no set-id or sticky bit, files are readable
// and folders fully accessible by their owner; sizes are at most kMaxItemSize; payload names
// are "payloads/" and digits, each used once; "patch" is only on patched items and only
// "suffix" or "sliced". Throws InstallFailure::invalid(contract::kInvalidDeltaMessage)
// (with a detail) or the path rule's failure.
DeltaManifest decodeManifest(std::string_view json);

}  // namespace mirelo::delta
