#pragma once

// Decoding of a delta's zstd payloads with bounded memory, whatever the payload declares.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace mirelo::delta {

// The largest window a payload may ask for: 2^27 bytes, zstd's own default limit. Together
// with the prefix (at most kMaxPrefixBytes) it bounds the memory that decoding one payload
// takes.
inline constexpr int kMaxWindowLog = 27;
// The largest installed item that a patch may use as its prefix; the producer patches
// nothing larger.
inline constexpr uint64_t kMaxPrefixBytes = uint64_t{128} << 20;

// Reads up to `size` bytes into `buffer`; returns 0 at the end. Throws on failure.
using Reader = std::function<size_t(char* buffer, size_t size)>;
// Receives each decoded piece in order. Throws to stop.
using Sink = std::function<void(const char* data, size_t size)>;

// Decodes exactly one zstd frame read from `read`, against `prefix` (empty: none), and
// hands the output to `sink`. Throws InstallFailure::invalid("Invalid update delta") with a
// detail when the input is not one complete frame with nothing after it (a skippable frame
// or a second frame included), when the frame asks for a window larger than 2^kMaxWindowLog,
// when the output would pass `limit` bytes (checked before the excess reaches `sink`), or
// when the data is corrupt. Returns the number of bytes decoded.
uint64_t decodeFrame(const Reader& read, std::string_view prefix, uint64_t limit, const Sink& sink);

// Hands out `bytes` (which must outlive the reader) from the start to the end.
Reader memoryReader(std::string_view bytes);

// The same for a frame held in memory.
uint64_t decodeFrame(std::string_view frame, std::string_view prefix, uint64_t limit, const Sink& sink);

}  // namespace mirelo::delta
