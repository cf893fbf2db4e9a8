#pragma once

// The fixed-width little-endian numbers of the delta's payload headers.

#include <cstdint>
#include <string>

namespace mirelo::delta {

// The `bytes`-byte little-endian number at `data` (`bytes` at most 8).
inline uint64_t readLittleEndian(const char* data, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[i]);
  return value;
}

// Appends the low `bytes` bytes of `value` to `out`, least significant first.
inline void appendLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace mirelo::delta
