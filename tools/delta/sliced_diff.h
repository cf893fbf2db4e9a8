#pragma once

// The producer's side of the sliced patch (update-format/delta/sliced_patch.h): for each
// piece of a large file, the ranges of its base that the piece's content comes from, found
// by content-defined anchors, and the piece compressed against them.

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelo::delta {

// The bytes of the target that one piece makes.
inline constexpr uint64_t kSlicedPieceBytes = uint64_t{16} << 20;

// The payload of the sliced patch that makes `target` from `base`, its pieces compressed at
// `level` on up to `threads` threads. The bytes depend on the inputs and the level alone.
std::string makeSlicedPatch(std::string_view base, std::string_view target, int level, unsigned threads = 1);

// What makeSlicedPatch takes beside `base` and `target`, on `threads` threads.
uint64_t slicedPatchMemoryEstimate(uint64_t baseSize, uint64_t size, int level, unsigned threads);

}  // namespace mirelo::delta
