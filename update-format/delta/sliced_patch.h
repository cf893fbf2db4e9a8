#pragma once

// The sliced patch: a payload for a large file, cut into pieces that are each one zstd
// frame decoded against a prefix of their own, put together from a few ranges of the base
// (the installed file). Where one frame against the whole base makes whoever decodes it
// touch any page of the base at any moment, a piece reaches only its own ranges, so the
// memory that applying takes is bounded by kMaxSlicePrefixBytes whatever the file's size,
// and the producer makes the pieces in parallel.
//
//   "MSL1"                   4 bytes
//   then, for each piece, one after another until the file's size is made:
//     size                   8 bytes, little-endian: the bytes the piece makes, kMinPieceBytes
//                            to kMaxPieceBytes (the last piece may make fewer)
//     frame bytes            8 bytes, little-endian
//     range count            4 bytes, little-endian, at most kMaxSliceRanges
//     ranges                 16 bytes each: offset and length in the base, 8 bytes each,
//                            little-endian; every length at least 1, every range within the
//                            base, their lengths together at most kMaxSlicePrefixBytes
//     frame                  one zstd frame that makes the piece's bytes against the
//                            ranges' bytes, in the order given, as prefix (none: no prefix)
//
// Nothing follows the piece that makes the last byte of the declared size; a piece that
// would make more is refused before it is decoded. Since only the last piece may be small,
// the work of applying stays within a few times the declared size: at most
// kMaxSlicePrefixBytes of the base copied for every kMinPieceBytes made.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "update-format/delta/delta_codec.h"

namespace mirelo::delta {

inline constexpr char kSlicedPatchMagic[4] = {'M', 'S', 'L', '1'};
// The most bytes one piece makes, and the fewest that any piece but the last makes.
inline constexpr uint64_t kMaxPieceBytes = uint64_t{32} << 20;
inline constexpr uint64_t kMinPieceBytes = uint64_t{1} << 20;
// The most bytes of the base one piece's prefix takes: what applying holds in memory.
inline constexpr uint64_t kMaxSlicePrefixBytes = uint64_t{32} << 20;
inline constexpr uint32_t kMaxSliceRanges = 4096;

// A range of the base.
struct BaseRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The bytes that introduce a piece of `size` bytes whose frame takes `frameBytes`, against
// `ranges`.
std::string slicedPieceHeader(uint64_t size, uint64_t frameBytes, std::span<const BaseRange> ranges);

// Decodes the sliced patch read from `read` against `base` straight into `out`, which takes
// exactly the file's size. Memory: one piece's prefix, copied from `base`, at most
// kMaxSlicePrefixBytes. `progress` is called with the bytes made so far, at least every
// kProgressBytes, and also after each kProgressBytes of a piece's prefix are copied (so
// that the caller may drop the pages of `base` that the copy touched). Throws
// InstallFailure::invalid(contract::kInvalidDeltaMessage) with a detail when the magic is
// wrong, a piece's header is cut short or out of its bounds (a piece smaller than
// kMinPieceBytes included, unless it ends the file), a range leaves the base, a
// frame is refused by decodeFrameInto or makes another size than its piece declares, or
// bytes follow the last piece. Returns the bytes made, which is `out.size()`.
uint64_t applySlicedPatch(std::string_view base, const Reader& read, std::span<char> out,
                          const Progress& progress = {});

}  // namespace mirelo::delta
