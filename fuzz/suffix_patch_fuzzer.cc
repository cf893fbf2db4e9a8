// Suffix patch application with arbitrary bytes. The input is cut into a declared size, a
// base and the rest. The rest is taken as the decoded content of a hostile suffix patch
// (its header and sections), put into a frame and applied to the base: it fails only as an
// invalid delta, never hands out more than the declared size, and what it makes is what a
// plain second reading of the format makes, which accepts exactly the same patches. The
// rest is also taken as new content and patched from the base the way the producer does:
// that patch makes exactly the content, and refuses a size one byte short.

#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/failure_reasons.h"
#include "fuzz/fuzz_support.h"
#include "tools/delta/suffix_diff.h"
#include "update-helper/common/install_failure.h"
#include "update-format/delta/delta_manifest.h"
#include "update-format/delta/suffix_patch.h"

namespace {

using mirelo::fuzz::require;
namespace delta = mirelo::delta;
using Wide = unsigned __int128;

struct Cursor {
  std::string_view bytes;

  std::optional<uint64_t> varint() {
    Wide value = 0;
    for (int i = 0; i < 10; ++i) {
      if (bytes.empty()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      value |= static_cast<Wide>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) {
        if (byte == 0 && i > 0) return std::nullopt;
        if (value > UINT64_MAX) return std::nullopt;
        return static_cast<uint64_t>(value);
      }
    }
    return std::nullopt;
  }

  // Every number of the section, or nothing when one is malformed.
  std::optional<std::vector<uint64_t>> all() {
    std::vector<uint64_t> numbers;
    while (!bytes.empty()) {
      const std::optional<uint64_t> number = varint();
      if (!number) return std::nullopt;
      numbers.push_back(*number);
    }
    return numbers;
  }
};

uint64_t littleEndian64(std::string_view bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The format read a second way: every section parsed whole first, every bound checked on
// totals with wide arithmetic, the added bytes gathered, the runs applied to them, then the
// file made. Nothing when the patch is not acceptable.
std::optional<std::string> referenceApply(std::string_view base, std::string_view patch, uint64_t size) {
  if (size > delta::kMaxSuffixTargetBytes || patch.size() < delta::kSuffixPatchHeaderBytes) return std::nullopt;
  if (patch.substr(0, 4) != std::string_view(delta::kSuffixPatchMagic, 4)) return std::nullopt;
  Wide lengths[4];
  Wide total = delta::kSuffixPatchHeaderBytes;
  for (int i = 0; i < 4; ++i) {
    lengths[i] = littleEndian64(patch.substr(4 + 8 * i, 8));
    total += lengths[i];
  }
  if (lengths[0] + lengths[1] + lengths[2] > Wide{size} + delta::kSuffixControlAllowance) return std::nullopt;
  if (lengths[3] > size || total != patch.size()) return std::nullopt;
  std::string_view rest = patch.substr(delta::kSuffixPatchHeaderBytes);
  std::string_view sections[4];
  for (int i = 0; i < 4; ++i) {
    sections[i] = rest.substr(0, static_cast<size_t>(lengths[i]));
    rest.remove_prefix(static_cast<size_t>(lengths[i]));
  }
  const auto controls = Cursor{sections[0]}.all();
  const auto zeros = Cursor{sections[1]}.all();
  const auto deltas = Cursor{sections[2]}.all();
  if (!controls || !zeros || !deltas || controls->size() % 3 != 0 || zeros->size() != deltas->size()) {
    return std::nullopt;
  }
  for (uint64_t zigzag : *deltas) {
    if (zigzag > UINT32_MAX) return std::nullopt;
  }

  // The added bytes of every control, gathered, and where each control's end among them.
  std::string added;
  std::vector<size_t> ends;
  Wide produced = 0;
  Wide inserted = 0;
  __int128 from = 0;
  for (size_t i = 0; i < controls->size(); i += 3) {
    const uint64_t seek = (*controls)[i];
    from += (seek & 1) != 0 ? -static_cast<__int128>(seek >> 1) - 1 : static_cast<__int128>(seek >> 1);
    const uint64_t add = (*controls)[i + 1];
    const uint64_t insert = (*controls)[i + 2];
    if (from < 0 || from > static_cast<__int128>(base.size())) return std::nullopt;
    if (Wide{add} > base.size() - static_cast<size_t>(from)) return std::nullopt;
    produced += Wide{add} + insert;
    inserted += insert;
    if (produced > size) return std::nullopt;
    added.append(base.substr(static_cast<size_t>(from), add));
    ends.push_back(added.size());
    from += add;
  }
  if (produced != size || inserted != sections[3].size()) return std::nullopt;

  // The runs: each is read only while added bytes are still wanted, and its word must come
  // before they end; a word ends with its control's bytes at the latest.
  size_t at = 0;
  for (size_t i = 0; i < zeros->size(); ++i) {
    if (at >= added.size() || Wide{at} + (*zeros)[i] >= added.size()) return std::nullopt;
    at += static_cast<size_t>((*zeros)[i]);
    size_t end = added.size();
    for (size_t e : ends) {
      if (e > at) {
        end = e;
        break;
      }
    }
    const size_t width = std::min<size_t>(4, end - at);
    const uint64_t zigzag = (*deltas)[i];
    const uint32_t delta = static_cast<uint32_t>((zigzag & 1) != 0 ? ~(zigzag >> 1) : zigzag >> 1);
    uint32_t word = 0;
    for (size_t k = 0; k < width; ++k) {
      word |= static_cast<uint32_t>(static_cast<unsigned char>(added[at + k])) << (8 * k);
    }
    word += delta;
    for (size_t k = 0; k < width; ++k) added[at + k] = static_cast<char>(word >> (8 * k));
    at += width;
  }

  std::string out;
  std::string_view extra = sections[3];
  size_t start = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    out.append(added, start, ends[i] - start);
    start = ends[i];
    const uint64_t insert = (*controls)[3 * i + 2];
    out.append(extra.substr(0, insert));
    extra.remove_prefix(insert);
  }
  return out;
}

std::optional<std::string> apply(std::string_view base, std::string_view payload, uint64_t size) {
  std::string out;
  try {
    delta::applySuffixPatch(base, payload, size, [&](const char* piece, size_t length) {
      out.append(piece, length);
      require(out.size() <= size, "no more than the declared size is ever handed out");
    });
  } catch (const mirelo::InstallFailure& failure) {
    require(failure.message() == mirelo::contract::kInvalidDeltaMessage, "a hostile patch fails as an invalid delta");
    return std::nullopt;
  }
  require(out.size() == size, "an accepted patch makes exactly the declared size");
  return out;
}

// A frame of `content` made quickly: the level does not matter to what it decodes to.
std::string frame(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1);
  require(!ZSTD_isError(n), "a frame can be made");
  out.resize(n);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint64_t declared = (uint64_t{data[0]} << 16) | (uint64_t{data[1]} << 8) | data[2];
  const size_t baseSize = std::min<size_t>(size - 5, (static_cast<size_t>(data[3]) << 8) | data[4]);
  const std::string_view base(reinterpret_cast<const char*>(data) + 5, baseSize);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 5 + baseSize, size - 5 - baseSize);

  const std::optional<std::string> made = apply(base, frame(rest), declared);
  const std::optional<std::string> reference = referenceApply(base, rest, declared);
  require(made.has_value() == reference.has_value(), "the two readings accept the same patches");
  require(made == reference, "the two readings make the same file");

  // The producer may decline (controls beyond the allowance); it then has the zstd patch.
  const std::optional<std::string> patch = delta::makeSuffixPatch(base, rest);
  if (!patch) return 0;
  require(apply(base, *patch, rest.size()) == std::string(rest), "a patch makes its content");
  if (!rest.empty()) {
    require(!apply(base, *patch, rest.size() - 1).has_value(), "a patch that makes more than declared is refused");
  }
  return 0;
}
