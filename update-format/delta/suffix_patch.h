#pragma once

// The suffix patch: a payload that rebuilds a file from an approximate alignment with its base
// (the installed file), made by the producer from a suffix array of the base. It suits
// executables, where a small change of code moves many addresses by the same amount: the
// aligned bytes then differ from the base's by a few repeated values that compress to almost
// nothing, which a plain match against the base cannot express.
//
// The payload is one zstd frame, decoded by decodeFrame with the base as its prefix (so that
// inserted bytes that occur anywhere in the base cost a match). The frame's content:
//
//   "MSP1"          4 bytes
//   control bytes   8 bytes each, little-endian: the lengths of the four sections that follow
//   zero bytes
//   delta bytes
//   extra bytes
//   controls        a list of (seek, add, insert)
//   zeros           a list of numbers
//   deltas          a list of numbers, as many as zeros
//   extra           bytes
//
// Numbers are LEB128 varints of at most 10 bytes with no redundant trailing zero group; a
// seek and a delta are zigzag-encoded (0, -1, 1, -2, ... as 0, 1, 2, 3, ...), a delta within
// 32 bits.
//
// Applying keeps a position in the base, 0 at the start. Each control moves it by `seek`,
// then adds `add` bytes made from the base's from that position on (the position advances
// with them), then copies `insert` bytes from the extra section. The added bytes, taken
// together in order, are the base's bytes but where runs say otherwise: each run is the next
// number of the zeros section in bytes taken as they are, then one word: the next up to four
// bytes, no further than the end of the current control's add, read as a little-endian
// number, plus the next delta, modulo 2^32, written back as as many bytes. After the last
// run the bytes are taken as they are. A change of code that moves addresses changes many
// 32-bit displacements by one of a few amounts: as word deltas those repeat exactly, where
// byte differences would vary with every carry.
//
// Nothing is read outside the base: a seek that leaves [0, base size] and an add that runs
// past the base's end are refused, never read as zeros. Every section must be used up
// exactly, and what the controls produce must be exactly the declared size: no more is ever
// produced.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract/failure_reasons.h"
#include "update-format/delta/delta_codec.h"

namespace mirelo::delta {

inline constexpr char kSuffixPatchMagic[4] = {'M', 'S', 'P', '1'};
inline constexpr size_t kSuffixPatchHeaderBytes = 4 + 4 * 8;
// The controls, zeros and deltas together may take the file's size in bytes plus this much:
// a producer that needs more does not make a suffix patch (it has the zstd patch to fall
// back on).
inline constexpr uint64_t kSuffixControlAllowance = 4096;
// The largest file a suffix patch may make: its decoded patch (up to twice the file) is held
// in memory while it is applied, and the producer holds the base's suffix array, 4 bytes a
// byte. A larger file is patched with zstd alone.
inline constexpr uint64_t kMaxSuffixTargetBytes = uint64_t{128} << 20;

// The most that the frame of a suffix patch for a file of `size` bytes may decode to: the
// header, the controls, zeros and deltas (the size and the allowance) and the extra section
// (at most the size). `size` must be at most kMaxSuffixTargetBytes.
constexpr uint64_t suffixPatchLimit(uint64_t size) {
  return kSuffixPatchHeaderBytes + kSuffixControlAllowance + 2 * size;
}

// Decodes the suffix patch read from `read` against `base` and hands the `size` bytes of the
// file it makes to `sink`, in pieces of at most 1 MiB. Memory: the decoded patch (at most
// suffixPatchLimit(size), and only after its header showed it fits) and one piece. Throws
// InstallFailure::invalid(contract::kInvalidDeltaMessage) with a detail for a size above
// kMaxSuffixTargetBytes, a frame that decodeFrame refuses, a header that is not one, sections
// that do not add up, a control that reaches outside the base, the sections or the declared
// size, and a patch that produces fewer bytes than declared or leaves bytes unused. Returns
// the number of bytes produced, which is `size`.
uint64_t applySuffixPatch(std::string_view base, const Reader& read, uint64_t size, const Sink& sink);

// The same for a payload held in memory.
uint64_t applySuffixPatch(std::string_view base, std::string_view payload, uint64_t size, const Sink& sink);

}  // namespace mirelo::delta
