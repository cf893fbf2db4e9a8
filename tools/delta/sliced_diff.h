#pragma once

// The producer's side of the sliced patch (update-format/delta/sliced_patch.h): for each
// piece of a large file, the ranges of its base that the piece's content comes from, found
// by content-defined anchors, and the piece compressed against them.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelo::delta {

// The bytes of the target that one piece makes, and the most bytes of the base its prefix
// takes. Measured on a browser's major release at kLevel: against 32 MiB of base, the main
// library's patch is 0.2 % smaller but its resource archives' 0.2 to 0.9 % larger (the less
// voted ranges add more noise than matches), and the whole takes 10 % longer, since every
// piece's prefix is indexed anew; pieces of 8 MiB make the library's patch 0.6 % larger.
inline constexpr uint64_t kSlicedPieceBytes = uint64_t{16} << 20;
inline constexpr uint64_t kSlicedPrefixBytes = uint64_t{16} << 20;

// The payload of the sliced patch that makes `target` from `base`, its pieces compressed at
// `level` on up to `threads` threads. The bytes depend on the inputs and the level alone.
std::string makeSlicedPatch(std::string_view base, std::string_view target, int level, unsigned threads = 1);

// What makeSlicedPatch takes beside `base` and `target`, on `threads` threads.
uint64_t slicedPatchMemoryEstimate(uint64_t baseSize, uint64_t size, int level, unsigned threads);

}  // namespace mirelo::delta
