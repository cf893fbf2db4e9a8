// Feeds arbitrary bytes to the delta manifest's decoder. It fails only as the system fails
// (an InstallFailure with the delta's message or a path rule's), and whatever it accepts
// keeps the rules read a second way: plain relative paths, every item after its folder,
// link targets relative, each payload named once, sizes within the bound, the producer and
// codecs short printable text; written back, an
// accepted manifest decodes to the same manifest.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "contract/failure_reasons.h"
#include "fuzz/fuzz_support.h"
#include "update-helper/common/install_failure.h"
#include "update-format/delta/delta_manifest.h"

namespace {

using mirelo::fuzz::require;
namespace delta = mirelo::delta;

bool isPlain(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view piece = std::string_view(path).substr(start, slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool isKnownMessage(const std::string& message) {
  static const std::set<std::string> kMessages = {mirelo::contract::kInvalidDeltaMessage, "Unsafe archive path", "Unsafe archive link",
                                                  "Archive link escapes bundle", "Archive escapes bundle",
                                                  "Duplicate archive link"};
  return kMessages.count(message) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  delta::DeltaManifest manifest;
  try {
    manifest = delta::decodeManifest(text);
  } catch (const mirelo::InstallFailure& failure) {
    require(isKnownMessage(failure.message()), "a refused manifest fails with the delta's or a path rule's message");
    return 0;
  }
  require(!manifest.items.empty() && manifest.items.size() <= delta::kMaxItems, "the item count is bounded");
  for (const std::string* note : {&manifest.producer, &manifest.codecs}) {
    require(note->size() <= delta::kMaxNoteBytes, "the producer and codecs are bounded");
    for (const char c : *note) require(c >= 0x20 && c <= 0x7e, "the producer and codecs are printable ASCII");
  }
  std::set<std::string> folders, payloads;
  for (const delta::DeltaItem& item : manifest.items) {
    require(isPlain(item.path), "every path is a plain relative path");
    const size_t slash = item.path.rfind('/');
    if (slash != std::string::npos) require(folders.count(item.path.substr(0, slash)) == 1, "every item follows its folder");
    if (item.kind == delta::ItemKind::kFolder) folders.insert(item.path);
    if (item.kind == delta::ItemKind::kLink) require(!item.target.empty() && item.target.front() != '/', "links are relative");
    if (item.kind == delta::ItemKind::kFile) {
      require(item.size <= delta::kMaxItemSize, "sizes are bounded");
      require((item.mode & ~0755u) == 0, "modes have no bit beyond 0755");
      if (item.source != delta::Source::kNew) require(isPlain(item.basePath), "base paths are plain");
      if (item.source != delta::Source::kUnchanged) {
        require(payloads.insert(item.payload).second, "each payload is named once");
      }
    }
  }
  const std::string again = delta::encodeManifest(manifest);
  require(delta::decodeManifest(again) == manifest, "an accepted manifest, written back, decodes to itself");
  return 0;
}
