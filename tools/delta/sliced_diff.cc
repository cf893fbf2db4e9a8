#include "tools/delta/sliced_diff.h"

#define ZSTD_STATIC_LINKING_ONLY  // the memory estimate of a compression context
#include <zstd.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/delta/delta_writer.h"
#include "tools/delta/parallel_for.h"
#include "update-format/delta/sliced_patch.h"

namespace mirelo::delta {
namespace {

// The base is voted on in bins of kBinBytes; a piece's prefix is its most voted bins, up to
// kSlicedPrefixBytes, in the base's order.
constexpr uint64_t kBinBytes = uint64_t{256} << 10;
static_assert(kSlicedPieceBytes >= kMinPieceBytes && kSlicedPieceBytes <= kMaxPieceBytes &&
                  kSlicedPrefixBytes <= kMaxSlicePrefixBytes,
              "the pieces are within what the helper applies");
// An anchor is a position where the gear hash of the bytes before it has its top kAnchorBits
// clear (one position in 256 on average, wherever the content stands); it is known by a hash
// of the kKeyBytes that follow it.
constexpr int kAnchorBits = 8;
constexpr size_t kKeyBytes = 32;

// The gear table: fixed, so that anchors and the output never vary.
constexpr std::array<uint64_t, 256> gearTable() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t& value : table) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    value = state;
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = gearTable();

uint64_t keyAt(const char* data) {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (size_t i = 0; i < kKeyBytes; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Calls `found(position)` for every anchor of `bytes` with kKeyBytes after it.
template <typename Found>
void forEachAnchor(std::string_view bytes, Found found) {
  uint64_t hash = 0;
  for (size_t i = 0; i + kKeyBytes < bytes.size(); ++i) {
    hash = (hash << 1) + kGear[static_cast<unsigned char>(bytes[i])];
    if ((hash >> (64 - kAnchorBits)) == 0) found(i + 1);
  }
}

// The first position in the base of each anchor's key.
using AnchorIndex = std::unordered_map<uint64_t, uint64_t>;

AnchorIndex indexAnchors(std::string_view base) {
  AnchorIndex index;
  index.reserve(base.size() >> (kAnchorBits - 1));
  forEachAnchor(base, [&](size_t at) { index.emplace(keyAt(base.data() + at), at); });
  return index;
}

// The ranges of the base that `piece` most likely comes from: the bins that hold most of
// its anchors, ties to the earlier bin, merged where they touch.
std::vector<BaseRange> rangesFor(const AnchorIndex& index, uint64_t baseSize, std::string_view piece) {
  std::unordered_map<uint64_t, uint64_t> votes;
  forEachAnchor(piece, [&](size_t at) {
    const auto found = index.find(keyAt(piece.data() + at));
    if (found != index.end()) ++votes[found->second / kBinBytes];
  });
  std::vector<std::pair<uint64_t, uint64_t>> bins(votes.begin(), votes.end());
  std::sort(bins.begin(), bins.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  bins.resize(std::min<size_t>(bins.size(), kSlicedPrefixBytes / kBinBytes));
  std::sort(bins.begin(), bins.end());
  std::vector<BaseRange> ranges;
  for (const auto& [bin, count] : bins) {
    const uint64_t offset = bin * kBinBytes;
    const uint64_t length = std::min(kBinBytes, baseSize - offset);
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == offset) {
      ranges.back().length += length;
    } else {
      ranges.push_back(BaseRange{offset, length});
    }
  }
  return ranges;
}

}  // namespace

std::string makeSlicedPatch(std::string_view base, std::string_view target, int level, unsigned threads) {
  const AnchorIndex index = indexAnchors(base);
  const size_t pieces = (target.size() + kSlicedPieceBytes - 1) / kSlicedPieceBytes;
  std::vector<std::string> made(pieces);
  forEachInParallel(pieces, threads, [&](size_t i) {
    const std::string_view piece = target.substr(i * kSlicedPieceBytes, kSlicedPieceBytes);
    const std::vector<BaseRange> ranges = rangesFor(index, base.size(), piece);
    std::string prefix;
    for (const BaseRange& range : ranges) prefix.append(base.substr(range.offset, range.length));
    const std::string frame = compressPayload(piece, prefix, level, LongMatching::kAnyPrefix);
    made[i] = slicedPieceHeader(piece.size(), frame.size(), ranges) + frame;
  });
  std::string patch(kSlicedPatchMagic, sizeof kSlicedPatchMagic);
  for (std::string& piece : made) {
    patch += piece;
    std::string().swap(piece);
  }
  return patch;
}

uint64_t slicedPatchMemoryEstimate(uint64_t baseSize, uint64_t size, int level, unsigned threads) {
  // The index: a node of the map and a bucket, about 48 bytes an anchor.
  const uint64_t indexBytes = (baseSize >> kAnchorBits) * 48;
  const uint64_t piece = std::min(size, kSlicedPieceBytes);
  ZSTD_compressionParameters parameters = ZSTD_getCParams(level, piece, kSlicedPrefixBytes);
  parameters.windowLog = std::max(parameters.windowLog, 25u);
  // A piece's prefix, its context and the long-distance table, and its frame.
  const uint64_t perPiece = kSlicedPrefixBytes + ZSTD_estimateCCtxSize_usingCParams(parameters) +
                            (uint64_t{1} << (parameters.windowLog - 3)) + ZSTD_compressBound(piece) +
                            (uint64_t{1} << 20);
  const uint64_t pieces = (size + kSlicedPieceBytes - 1) / kSlicedPieceBytes;
  return indexBytes + std::min<uint64_t>(std::max(1u, threads), std::max<uint64_t>(1, pieces)) * perPiece +
         ZSTD_compressBound(size);
}

}  // namespace mirelo::delta
