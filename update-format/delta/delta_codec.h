#pragma once

// Decoding of a delta's zstd payloads with bounded memory, whatever the payload declares.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace mirelo::delta {

// The largest window a payload may ask for when it stands alone: 2^27 bytes, zstd's own
// default limit.
inline constexpr int kMaxWindowLog = 27;
// The largest window any payload may ask for, a patch of a large file included: 2^31 bytes.
inline constexpr int kMaxPatchWindowLog = 31;
// The largest installed item that a patch may use as its prefix: half the largest window, so
// that the window covers the prefix and a new version of the same size.
inline constexpr uint64_t kMaxPrefixBytes = uint64_t{1} << (kMaxPatchWindowLog - 1);

// The largest window a payload decoded against a prefix of `prefixSize` bytes may ask for:
// 2^kMaxWindowLog, or, for a larger prefix, the power of two that covers twice the prefix,
// up to 2^kMaxPatchWindowLog. It follows from the size of the installed item alone, never
// from anything a delta declares, so the memory that decoding takes stays within a few
// times the installed item's size whatever the payload asks for. The producer keeps its
// windows within it.
constexpr int windowLogLimit(uint64_t prefixSize) {
  int log = kMaxWindowLog;
  while (log < kMaxPatchWindowLog && (uint64_t{1} << log) < 2 * prefixSize) ++log;
  return log;
}

// Reads up to `size` bytes into `buffer`; returns 0 at the end. Throws on failure.
using Reader = std::function<size_t(char* buffer, size_t size)>;
// Receives each decoded piece in order. Throws to stop.
using Sink = std::function<void(const char* data, size_t size)>;

// Decodes exactly one zstd frame read from `read`, against `prefix` (empty: none), and
// hands the output to `sink`. Throws InstallFailure::invalid("Invalid update delta") with a
// detail when `prefix` is larger than kMaxPrefixBytes, when the input is not one complete
// frame with nothing after it (a skippable frame or a second frame included), when the frame
// asks for a window larger than 2^windowLogLimit(prefix.size()),
// when the output would pass `limit` bytes (checked before the excess reaches `sink`), or
// when the data is corrupt. Returns the number of bytes decoded.
uint64_t decodeFrame(const Reader& read, std::string_view prefix, uint64_t limit, const Sink& sink);

// Called with the number of bytes decoded so far, at least every kProgressBytes. Throws to
// stop.
using Progress = std::function<void(uint64_t decoded)>;
inline constexpr uint64_t kProgressBytes = uint64_t{1} << 20;

// Decodes exactly one zstd frame read from `read`, against `prefix` (empty: none), straight
// into `out`: the frame is refused as decodeFrame refuses it, with `out.size()` as the
// limit. zstd keeps the
// frame's history in `out` itself, so decoding sets no window aside (whatever the frame asks
// for, within the same limit), and `out` may be a mapped file of any size. Returns the
// number of bytes decoded.
uint64_t decodeFrameInto(const Reader& read, std::string_view prefix, std::span<char> out, const Progress& progress = {});

// Hands out `bytes` (which must outlive the reader) from the start to the end.
Reader memoryReader(std::string_view bytes);

// The same for a frame held in memory.
uint64_t decodeFrame(std::string_view frame, std::string_view prefix, uint64_t limit, const Sink& sink);

}  // namespace mirelo::delta
