/*
 * Turns a delta manifest's JSON text into a checked DeltaManifest, and turns a DeltaManifest back
 * into that text. decodeManifest drives StreamingDecoder, whose parse callback refuses unknown or
 * repeated members and misplaced lists or objects as soon as it meets them. The callback hands
 * each finished item object to decodeItem, which picks the member set by kind and source and
 * checks every value. The rules that span the whole manifest (bundle name, hashes, folder order,
 * unique payloads, archive path rules) run once every item is decoded. encodeManifest writes
 * exactly the members decodeItem requires and leaves out those that decoding fills in.
 * resolveSealed runs after decoding to give a digest to each unchanged file whose "sha256" was
 * left out.
 */
#include "update-format/delta/delta_manifest.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "platform/sha256.h"
#include "update-format/path_validation.h"

namespace mirelo::delta {
namespace {

using Json = nlohmann::json;

// Length of the "base" and "target" code-directory hashes. kSha256Digits is a 32-byte digest
// written as two hex digits per byte.
constexpr size_t kCodeHashDigits = 40;
constexpr size_t kSha256Digits = 64;
constexpr std::string_view kBundleSuffix = ".app";
// Decoding accepts 1 to 9 digits after "payloads/". payloadName zero-pads to at least six digits,
// so index 1 becomes "payloads/000001", which this bound admits.
constexpr size_t kMaxPayloadDigits = 9;

// Every refusal in this file goes through here. The message is always kInvalidDeltaMessage and
// only the detail varies. [[noreturn]] lets callers such as see() fall through a switch case
// without a return.
[[noreturn]] void invalid(const std::string& detail) {
  throw InstallFailure::invalid(contract::kInvalidDeltaMessage).withDetail(detail);
}

// These names are the same strings decodeItem compares "kind" against, so an encoded item decodes
// to the same kind.
const char* kindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::kFolder:
      return "folder";
    case ItemKind::kFile:
      return "file";
    case ItemKind::kLink:
      return "link";
  }
  return "";
}

const char* sourceName(Source source) {
  switch (source) {
    case Source::kUnchanged:
      return "unchanged";
    case Source::kPatched:
      return "patched";
    case Source::kNew:
      return "new";
  }
  return "";
}

// The length must be exact and only 0-9 and a-f count. A 64-character digest with an 'B' in it, or
// one of 63 digits, is refused.
bool isLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An object that has exactly the members `names`, and any of `optional`.
void requireMembers(const Json& object, std::initializer_list<const char*> names, const std::string& what,
                    std::initializer_list<const char*> optional = {}) {
  // Counts how many members a valid object would have: every required name plus each optional name
  // that is actually present. Parsed object keys are unique, so an equal size together with every
  // required name being present leaves no room for anything else. For example, an unchanged file
  // carrying "basePath" but no "sha256" must have 5 + 1 = 6 members, and an added "patch" makes 7,
  // which is refused.
  if (!object.is_object()) invalid(what + " is not an object");
  size_t expected = names.size();
  for (const char* name : optional) expected += object.count(name);
  if (object.size() != expected) invalid(what + " has other members than expected");
  for (const char* name : names) {
    if (!object.contains(name)) invalid(what + " lacks \"" + name + "\"");
  }
}

std::string stringAt(const Json& object, const char* key, const std::string& what) {
  // Callers only ask for keys that requireMembers or a contains() check has already shown to be
  // present, so at() finds them.
  const Json& value = object.at(key);
  if (!value.is_string()) invalid(what + ": \"" + key + "\" is not a string");
  return value.get<std::string>();
}

// Only plain non-negative integers: no fraction, exponent or boolean.
uint64_t unsignedAt(const Json& object, const char* key, uint64_t max, const std::string& what) {
  const Json& value = object.at(key);
  // The nlohmann parser stores a non-negative integer literal as unsigned, a negative one as
  // signed, any fraction or exponent as floating point, and true or false as a boolean. So -1
  // fails the signed test, while 1.5, 1e30 and true fail both tests.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    invalid(what + ": \"" + key + "\" is not a whole non-negative number");
  }
  const uint64_t number = value.get<uint64_t>();
  // `max` is only the outer bound. Modes pass 07777 here, and fileMode and folderMode then apply
  // their own masks.
  if (number > max) invalid(what + ": \"" + key + "\" is larger than " + std::to_string(max));
  return number;
}

// A relative path of plain pieces: no empty, "." or ".." piece, no NUL, not too long.
void requirePlainPath(const std::string& path, const std::string& what) {
  // Measured in bytes of the UTF-8 text, up to kMaxPathBytes.
  if (path.empty() || path.size() > kMaxPathBytes) invalid(what + " is empty or too long");
  if (path.find('\0') != std::string::npos) invalid(what + " holds a NUL character");
  size_t start = 0;
  // Using <= runs the loop once more after a trailing slash, so "a/" yields a last piece that is
  // empty. A leading slash yields an empty first piece and "a//b" an empty middle one, and all
  // three are refused.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view piece = std::string_view(path).substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") invalid(what + " is not a plain relative path");
    // Once the last piece has been checked, slash equals size(), so start becomes size() + 1 and
    // the loop ends.
    start = slash + 1;
  }
}

// Only "payloads/" followed by 1 to 9 decimal digits passes. "../manifest.zst" fails the prefix.
// Leading zeros are not required, so "payloads/1" and "payloads/000001" are different names to the
// duplicate check in decodeManifest.
bool isPayloadName(std::string_view name) {
  const std::string_view prefix = "payloads/";
  if (!name.starts_with(prefix)) return false;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > kMaxPayloadDigits) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "Contents/MacOS/tool" gives "Contents/MacOS". A top-level path such as "Contents" gives an empty
// string, which decodeManifest reads as a child of the bundle root.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

uint32_t fileMode(const Json& object, const std::string& what) {
  const auto mode = static_cast<uint32_t>(unsignedAt(object, "mode", 07777, what));
  // Bits outside 0755 are group and other write (0020, 0002) and set-uid, set-gid and sticky
  // (07000). So 0664 and 04755 are refused, 0444 passes, and 0200 fails the owner-read test.
  if ((mode & ~0755u) != 0 || (mode & 0400u) == 0) invalid(what + ": mode " + std::to_string(mode) + " is not allowed");
  return mode;
}

uint32_t folderMode(const Json& object, const std::string& what) {
  const auto mode = static_cast<uint32_t>(unsignedAt(object, "mode", 07777, what));
  // Folders keep the same mask and also need all three owner bits. 0700 and 0755 pass, 0600 is
  // refused, and 01755 is refused for the sticky bit.
  if ((mode & ~0755u) != 0 || (mode & 0700u) != 0700u) {
    invalid(what + ": mode " + std::to_string(mode) + " is not allowed");
  }
  return mode;
}

// `index` counts from 1 and appears only in messages. The kind is read first, and for files the
// source, because they choose the member set. requireMembers runs before any other value is read,
// so each later lookup finds its key.
DeltaItem decodeItem(const Json& object, size_t index) {
  const std::string what = "item " + std::to_string(index);
  if (!object.is_object()) invalid(what + " is not an object");
  const auto kindValue = object.find("kind");
  if (kindValue == object.end() || !kindValue->is_string()) invalid(what + " has no \"kind\"");
  const std::string kind = kindValue->get<std::string>();
  DeltaItem item;
  if (kind == "folder") {
    requireMembers(object, {"path", "kind", "mode"}, what);
    item.kind = ItemKind::kFolder;
    item.mode = folderMode(object, what);
  } else if (kind == "link") {
    requireMembers(object, {"path", "kind", "target"}, what);
    item.kind = ItemKind::kLink;
    item.target = stringAt(object, "target", what);
    if (item.target.empty() || item.target.size() > kMaxLinkTarget || item.target.find('\0') != std::string::npos) {
      invalid(what + ": the link target is empty, too long or holds a NUL character");
    }
  } else if (kind == "file") {
    const auto sourceValue = object.find("source");
    if (sourceValue == object.end() || !sourceValue->is_string()) invalid(what + " has no \"source\"");
    const std::string source = sourceValue->get<std::string>();
    if (source == "unchanged") {
      // "basePath" and "sha256" may be left out (see the header).
      requireMembers(object, {"path", "kind", "mode", "size", "source"}, what, {"basePath", "sha256"});
      item.source = Source::kUnchanged;
    } else if (source == "patched") {
      // The method is named only when it is not the zstd prefix patch, so deltas made
      // before there was a choice read as they did.
      requireMembers(object, {"path", "kind", "mode", "size", "sha256", "source", "basePath", "baseSha256", "payload"},
                     what, {"patch"});
      const auto patchValue = object.find("patch");
      if (patchValue != object.end()) {
        if (!patchValue->is_string()) invalid(what + ": \"patch\" is not a string");
        const std::optional<PatchMethod> method = patchMethodNamed(patchValue->get_ref<const std::string&>());
        // "zstd" is refused when named, so the prefix patch has one spelling only: the absence of
        // "patch". This keeps decode followed by encode yielding the same text.
        if (!method || *method == PatchMethod::kZstdPrefix) invalid(what + " has an unknown patch method");
        item.patch = *method;
      }
      item.source = Source::kPatched;
    } else if (source == "new") {
      requireMembers(object, {"path", "kind", "mode", "size", "sha256", "source", "payload"}, what);
      item.source = Source::kNew;
    } else {
      invalid(what + " has an unknown source");
    }
    item.kind = ItemKind::kFile;
    item.mode = fileMode(object, what);
    // kMaxItemSize is 2^40 bytes. Anything larger is refused whatever the type of the number.
    item.size = unsignedAt(object, "size", kMaxItemSize, what);
    if (object.contains("sha256")) {
      item.sha256 = stringAt(object, "sha256", what);
      if (!isLowerHex(item.sha256, kSha256Digits)) invalid(what + ": \"sha256\" is not 64 lower-case hexadecimal digits");
    }
    // A "new" file cannot carry "basePath", because requireMembers has already refused it. The
    // source test only keeps the field empty for new items.
    if (item.source != Source::kNew && object.contains("basePath")) {
      item.basePath = stringAt(object, "basePath", what);
      requirePlainPath(item.basePath, what + ": \"basePath\"");
    }
    if (item.source == Source::kPatched) {
      item.baseSha256 = stringAt(object, "baseSha256", what);
      if (!isLowerHex(item.baseSha256, kSha256Digits)) {
        invalid(what + ": \"baseSha256\" is not 64 lower-case hexadecimal digits");
      }
    }
    // Patched and new files always have "payload", so it is read unconditionally for them.
    if (item.source != Source::kUnchanged) {
      item.payload = stringAt(object, "payload", what);
      if (!isPayloadName(item.payload)) invalid(what + ": \"payload\" is not a payload name");
    }
  } else {
    invalid(what + " has an unknown kind");
  }
  // The path is read last, after the checks for the kind, and holds for items of every kind.
  item.path = stringAt(object, "path", what);
  requirePlainPath(item.path, what + ": \"path\"");
  // An unchanged file without "basePath" reuses its own content. Filling basePath in here gives
  // resolveSealed and decodeManifest a base path for every unchanged file, and encodeManifest
  // leaves it out again when it equals path.
  if (item.kind == ItemKind::kFile && item.source == Source::kUnchanged && item.basePath.empty()) {
    item.basePath = item.path;
  }
  return item;
}

}  // namespace

// %06zu pads to six digits: index 1 gives "payloads/000001" and 1234567 gives "payloads/1234567".
// The 32-byte buffer holds "payloads/", the 20 digits of the largest size_t and the NUL.
std::string payloadName(size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "payloads/%06zu", index);
  return name;
}

std::string_view patchMethodName(PatchMethod method) {
  switch (method) {
    case PatchMethod::kZstdPrefix:
      return "zstd";
    case PatchMethod::kSuffix:
      return "suffix";
    case PatchMethod::kSliced:
      return "sliced";
  }
  // Returned only for a value outside the enumerators.
  return "zstd";
}

// A linear search over the three methods. It returns kZstdPrefix for "zstd", and decodeItem
// refuses that result itself.
std::optional<PatchMethod> patchMethodNamed(std::string_view name) {
  for (const PatchMethod method : {PatchMethod::kZstdPrefix, PatchMethod::kSuffix, PatchMethod::kSliced}) {
    if (patchMethodName(method) == name) return method;
  }
  return std::nullopt;
}

// Mirrors decodeItem's member rules so that decodeManifest(encodeManifest(m)) equals m for any
// decoded m. "sha256" is left out when empty, "basePath" when an unchanged file's equals its path,
// and "patch" for the prefix method.
std::string encodeManifest(const DeltaManifest& manifest) {
  Json items = Json::array();
  for (const DeltaItem& item : manifest.items) {
    Json object = Json::object();
    object["path"] = item.path;
    object["kind"] = kindName(item.kind);
    switch (item.kind) {
      case ItemKind::kFolder:
        object["mode"] = item.mode;
        break;
      case ItemKind::kLink:
        object["target"] = item.target;
        break;
      case ItemKind::kFile:
        object["mode"] = item.mode;
        object["size"] = item.size;
        if (!item.sha256.empty()) object["sha256"] = item.sha256;
        object["source"] = sourceName(item.source);
        // A patched file always writes basePath because decoding requires it there. An unchanged
        // file writes it only when it differs from path.
        if (item.source == Source::kPatched || (item.source == Source::kUnchanged && item.basePath != item.path)) {
          object["basePath"] = item.basePath;
        }
        if (item.source == Source::kPatched) object["baseSha256"] = item.baseSha256;
        if (item.source == Source::kPatched && item.patch != PatchMethod::kZstdPrefix) {
          object["patch"] = patchMethodName(item.patch);
        }
        if (item.source != Source::kUnchanged) object["payload"] = item.payload;
        break;
    }
    items.push_back(std::move(object));
  }
  // nlohmann's objects keep their members sorted by name, so the text depends on the
  // values alone.
  Json json = {{"format", kFormat},
               {"bundle", manifest.bundle},
               {"base", manifest.base},
               {"target", manifest.target},
               {"items", std::move(items)}};
  // Empty notes are left out. decodeManifest refuses an empty "producer" or "codecs", so writing
  // one would not decode.
  if (!manifest.producer.empty()) json["producer"] = manifest.producer;
  if (!manifest.codecs.empty()) json["codecs"] = manifest.codecs;
  // No indentation means no whitespace. The strict handler makes dump throw on a string that is
  // not valid UTF-8 instead of replacing bytes.
  return json.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// Only unchanged files with no digest are filled, and they are looked up by basePath, which
// decodeItem always sets for them. Items that already carry "sha256" keep it. The first base path
// missing from `sealed` throws, and items before it have already been filled.
void resolveSealed(DeltaManifest& manifest, const std::map<std::string, std::array<unsigned char, 32>>& sealed) {
  for (DeltaItem& item : manifest.items) {
    if (item.kind != ItemKind::kFile || item.source != Source::kUnchanged || !item.sha256.empty()) continue;
    const auto found = sealed.find(item.basePath);
    if (found == sealed.end()) invalid("the base's signature does not seal " + item.basePath);
    item.sha256 = lowerHex(found->second);
  }
}

namespace {

// The streaming decoder refuses any key outside these lists at once. kItemMembers is the union
// over all kinds and sources, and decodeItem later checks which of them each item may have.
constexpr std::string_view kManifestMembers[] = {"format", "bundle", "base", "target", "items", "producer", "codecs"};
constexpr std::string_view kItemMembers[] = {"path",     "kind",       "mode",    "target", "size", "sha256",
                                             "source",   "basePath",   "baseSha256", "payload", "patch"};

template <size_t N>
bool isOneOf(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Parses the manifest while it decodes its items one by one, so that the parsed document never
// holds more than its top-level members and one item: what a hostile manifest makes the
// decoder hold stays near its own size, whatever its shape. Anything that no manifest has (an
// unknown or repeated member, a structure where a manifest has a number or text, an item that
// is not an object) is refused as soon as it is met.
class StreamingDecoder {
 public:
  // With exceptions off, a syntax error yields a discarded value, which decodeManifest reports as
  // "not JSON". An InstallFailure thrown by invalid() inside the callback still leaves parse.
  Json parse(std::string_view text) {
    return Json::parse(
        text.begin(), text.end(),
        [this](int depth, nlohmann::json::parse_event_t event, Json& parsed) { return see(depth, event, parsed); },
        /*allow_exceptions=*/false);
  }

  // decodeManifest moves the items out of this vector one by one.
  std::vector<DeltaItem>& items() { return items_; }

 private:
  using Event = nlohmann::json::parse_event_t;

  // Depth 0 is the manifest, 1 its members, 2 the items, 3 their members.
  bool see(int depth, Event event, Json& parsed) {
    // Each event is judged by its depth. For {"items":[{"path":...}]}, the root object starts at
    // 0, the "items" key and list are at 1, the item object starts and ends at 2, and "path" is a
    // key at 3.
    switch (event) {
      case Event::object_start:
        if (depth == 0) return true;
        if (depth == 2 && inItems_) {
          itemMembers_.clear();
          return true;
        }
        // This also catches "items":{} (an object at depth 1) and any object nested inside an item
        // member (depth 3).
        invalid(depth == 2 ? "an item is not an object" : "the manifest holds an object where none belongs");
      case Event::array_start:
        // The key event sets lastMember_ just before its value, so a list is accepted only as the
        // value of "items". Every other list is refused, including one at the top level.
        if (depth == 1 && lastMember_ == "items" && !inItems_) {
          inItems_ = true;
          return true;
        }
        invalid(depth == 2 ? "an item is not an object" : "the manifest holds a list where none belongs");
      case Event::key: {
        // Keys at depth 1 belong to the manifest and keys at depth 3 to the current item. Repeats
        // are caught here because nlohmann would otherwise keep only one value of a repeated key.
        const std::string& name = parsed.get_ref<const std::string&>();
        if (depth == 1) {
          if (!isOneOf(name, kManifestMembers)) invalid("the manifest has other members than expected");
          if (std::find(members_.begin(), members_.end(), name) != members_.end()) {
            invalid("the manifest has \"" + name + "\" twice");
          }
          members_.push_back(name);
          lastMember_ = name;
        } else if (depth == 3) {
          // Items are numbered from 1. The current item is not yet in items_, hence the + 1.
          const std::string what = "item " + std::to_string(items_.size() + 1);
          if (!isOneOf(name, kItemMembers)) invalid(what + " has other members than expected");
          if (std::find(itemMembers_.begin(), itemMembers_.end(), name) != itemMembers_.end()) {
            invalid(what + " has \"" + name + "\" twice");
          }
          itemMembers_.push_back(name);
        }
        return true;
      }
      case Event::value:
        // A number, string, boolean or null placed directly in the items list.
        if (depth == 2) invalid("an item is not an object");
        return true;
      case Event::object_end:
        if (depth != 2) return true;
        // The count is checked before pushing, so items_ never exceeds kMaxItems. The 99,999th
        // item is refused while it is still being parsed.
        if (items_.size() >= kMaxItems) {
          invalid("the manifest's items are not a list of 1 to " + std::to_string(kMaxItems) + " items");
        }
        items_.push_back(decodeItem(parsed, items_.size() + 1));
        // Returning false drops the item object from the list, so the parsed "items" array stays
        // empty and the decoded items live only in items_.
        return false;  // decoded: the document keeps nothing of it
      case Event::array_end:
        if (depth == 1) inItems_ = false;
        return true;
    }
    return true;
  }

  // Top-level names seen so far. There are at most seven, because unknown names and repeats are
  // refused.
  std::vector<std::string> members_;
  std::string lastMember_;
  // Cleared at each item's object_start, so duplicates are checked per item.
  std::vector<std::string> itemMembers_;
  bool inItems_ = false;
  std::vector<DeltaItem> items_;
};

}  // namespace

// The order matters. The size bound comes first, then the streaming parse with its per-item
// decoding, then top-level members, bundle and hashes, then folder order and payload uniqueness,
// and last the archive path rules over all paths.
DeltaManifest decodeManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) invalid("the manifest is larger than " + std::to_string(kMaxManifestBytes));
  StreamingDecoder decoder;
  const Json json = decoder.parse(text);
  if (json.is_discarded()) invalid("the manifest is not JSON");
  // "items" is still a member here, as the empty array left behind after each item was discarded.
  requireMembers(json, {"format", "bundle", "base", "target", "items"}, "the manifest", {"producer", "codecs"});
  // The bound of 1000 only keeps the number small enough to compare. Any value other than kFormat
  // is refused next.
  if (unsignedAt(json, "format", 1000, "the manifest") != static_cast<uint64_t>(kFormat)) {
    invalid("the manifest's format is not " + std::to_string(kFormat));
  }
  DeltaManifest manifest;
  manifest.bundle = stringAt(json, "bundle", "the manifest");
  manifest.base = stringAt(json, "base", "the manifest");
  manifest.target = stringAt(json, "target", "the manifest");
  for (const auto& [name, note] : {std::pair{"producer", &manifest.producer}, std::pair{"codecs", &manifest.codecs}}) {
    if (!json.contains(name)) continue;
    *note = stringAt(json, name, "the manifest");
    // Only bytes 0x20 to 0x7e count as printable, so a line feed or any byte of a multi-byte UTF-8
    // character fails.
    const bool printable = std::all_of(note->begin(), note->end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (note->empty() || note->size() > kMaxNoteBytes || !printable) {
      invalid(std::string("the manifest's \"") + name + "\" is not 1 to " + std::to_string(kMaxNoteBytes) +
              " printable ASCII characters");
    }
  }
  const std::string& bundle = manifest.bundle;
  // ".app" alone has size 4, which is not greater than 4, and is refused. "a/Mirelo.app" is
  // refused for its slash, and so is "...app/..", which also lacks the suffix.
  if (bundle.size() <= kBundleSuffix.size() || !bundle.ends_with(kBundleSuffix) ||
      bundle.find('/') != std::string::npos || bundle.find('\0') != std::string::npos || bundle.size() > 255) {
    invalid("the manifest's bundle is not one folder name ending in .app");
  }
  // Refuses a bundle name that is "." or "..", which the checks above would let through for a name
  // ending in ".app".
  requirePlainPath(bundle, "the manifest's bundle");
  if (!isLowerHex(manifest.base, kCodeHashDigits) || !isLowerHex(manifest.target, kCodeHashDigits)) {
    invalid("the manifest's code-directory hashes are not 40 lower-case hexadecimal digits");
  }
  std::vector<DeltaItem>& items = decoder.items();
  // An item that is a string would not reach this point, because the stream refuses it. But
  // "items":"x" is a plain value at depth 1 and is refused only here. An empty list leaves items
  // empty and is refused too.
  if (!json.at("items").is_array() || items.empty() || items.size() > kMaxItems) {
    invalid("the manifest's items are not a list of 1 to " + std::to_string(kMaxItems) + " items");
  }

  std::set<std::string> folders;
  std::unordered_set<std::string> payloads;
  std::vector<std::string> paths;
  std::vector<std::string> basePaths;
  ArchiveLinks links;
  paths.reserve(items.size());
  manifest.items.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    DeltaItem item = std::move(items[i]);
    const std::string parent = parentOf(item.path);
    // folders holds only folder items seen earlier. So a file listed before its folder, or placed
    // under a link such as "Contents/current", has no parent and is refused.
    if (!parent.empty() && folders.count(parent) == 0) {
      invalid("item " + std::to_string(i + 1) + " does not follow its folder");
    }
    if (item.kind == ItemKind::kFolder) folders.insert(item.path);
    // Payload names are compared as strings, so no payload member is shared by two items.
    if (!item.payload.empty() && !payloads.insert(item.payload).second) {
      invalid("item " + std::to_string(i + 1) + " uses a payload twice");
    }
    // Paths are prefixed with the bundle folder so they are checked as archive entries under the
    // one top-level folder, together with the links' targets.
    const std::string full = bundle + "/" + item.path;
    if (item.kind == ItemKind::kLink) links.emplace_back(full, item.target);
    if (!item.basePath.empty()) basePaths.push_back(bundle + "/" + item.basePath);
    paths.push_back(full);
    manifest.items.push_back(std::move(item));
  }
  // The rules of archive entries: unique names under folding and composition, no forbidden
  // character, and no path or link target that leaves the bundle.
  path_validation::validate(paths, links, bundle, path_validation::NameRules::kApply);
  // Base paths name items of the installed bundle, where links are refused when opened;
  // here they only have to keep the name rules. Several items may share one base item.
  std::set<std::string> distinctBases(basePaths.begin(), basePaths.end());
  // Duplicates are removed first, because path_validation requires unique names and several items
  // may share one base.
  path_validation::validate(std::vector<std::string>(distinctBases.begin(), distinctBases.end()), {}, bundle,
                            path_validation::NameRules::kApply);
  return manifest;
}

}  // namespace mirelo::delta
