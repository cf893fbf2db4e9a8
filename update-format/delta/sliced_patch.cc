#include "update-format/delta/sliced_patch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "update-format/delta/little_endian.h"

namespace mirelo::delta {
namespace {

// size, frame bytes, range count.
constexpr size_t kPieceHeaderBytes = 8 + 8 + 4;
constexpr size_t kRangeBytes = 16;

[[noreturn]] void invalid(const std::string& detail) {
  throw InstallFailure::invalid(contract::kInvalidDeltaMessage).withDetail("a sliced patch " + detail);
}

// Reads exactly `size` bytes into `buffer`. Returns false when the payload ends before the
// first of them; throws when it ends within them.
bool readExactly(const Reader& read, char* buffer, size_t size, const char* what) {
  size_t got = 0;
  while (got < size) {
    const size_t n = read(buffer + got, size - got);
    if (n == 0) {
      if (got == 0) return false;
      invalid(std::string("ends within ") + what);
    }
    got += n;
  }
  return true;
}

// Hands out the next `left` bytes of `read`, then nothing: one piece's frame.
Reader boundedReader(const Reader& read, uint64_t& left) {
  return [&read, &left](char* buffer, size_t size) -> size_t {
    const size_t n = read(buffer, static_cast<size_t>(std::min<uint64_t>(size, left)));
    left -= n;
    return n;
  };
}

}  // namespace

std::string slicedPieceHeader(uint64_t size, uint64_t frameBytes, std::span<const BaseRange> ranges) {
  std::string out;
  out.reserve(kPieceHeaderBytes + ranges.size() * kRangeBytes);
  appendLittleEndian(out, size, 8);
  appendLittleEndian(out, frameBytes, 8);
  appendLittleEndian(out, ranges.size(), 4);
  for (const BaseRange& range : ranges) {
    appendLittleEndian(out, range.offset, 8);
    appendLittleEndian(out, range.length, 8);
  }
  return out;
}

uint64_t applySlicedPatch(std::string_view base, const Reader& read, std::span<char> out, const Progress& progress) {
  char magic[sizeof kSlicedPatchMagic];
  if (!readExactly(read, magic, sizeof magic, "its magic") ||
      std::memcmp(magic, kSlicedPatchMagic, sizeof magic) != 0) {
    invalid("does not start with its magic");
  }
  // The prefix of the piece being decoded.
  std::unique_ptr<char[]> prefix;
  std::string rangeBytes;
  std::vector<BaseRange> ranges;
  uint64_t made = 0;
  for (uint64_t piece = 0;; ++piece) {
    char header[kPieceHeaderBytes];
    if (!readExactly(read, header, sizeof header, "a piece's header")) {
      if (made != out.size()) invalid("ends after " + std::to_string(made) + " of " + std::to_string(out.size()) + " bytes");
      return made;
    }
    const std::string which = "piece " + std::to_string(piece);
    if (made == out.size()) invalid("holds bytes after its last piece");
    const uint64_t size = readLittleEndian(header, 8);
    uint64_t frameLeft = readLittleEndian(header + 8, 8);
    const uint64_t count = readLittleEndian(header + 16, 4);
    if (size == 0 || size > kMaxPieceBytes) invalid(which + " declares " + std::to_string(size) + " bytes");
    if (size > out.size() - made) invalid(which + " makes more than the file's " + std::to_string(out.size()) + " bytes");
    if (size < kMinPieceBytes && size != out.size() - made) {
      invalid(which + " makes fewer than " + std::to_string(kMinPieceBytes) + " bytes and does not end the file");
    }
    if (count > kMaxSliceRanges) invalid(which + " has more than " + std::to_string(kMaxSliceRanges) + " ranges");
    rangeBytes.resize(static_cast<size_t>(count) * kRangeBytes);
    if (count > 0 && !readExactly(read, rangeBytes.data(), rangeBytes.size(), "a piece's ranges")) {
      invalid("ends within a piece's ranges");
    }
    ranges.clear();
    uint64_t prefixBytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t offset = readLittleEndian(rangeBytes.data() + i * kRangeBytes, 8);
      const uint64_t length = readLittleEndian(rangeBytes.data() + i * kRangeBytes + 8, 8);
      if (length == 0 || offset > base.size() || length > base.size() - offset) {
        invalid(which + " has a range outside the base");
      }
      if (length > kMaxSlicePrefixBytes - prefixBytes) {
        invalid(which + " takes more than " + std::to_string(kMaxSlicePrefixBytes) + " bytes of the base");
      }
      prefixBytes += length;
      ranges.push_back(BaseRange{offset, length});
    }
    // One buffer of the largest size for every piece: only the pages a prefix fills are
    // ever resident, where buffers grown piece by piece could leave a freed one resident
    // beside the next.
    if (prefixBytes > 0 && !prefix) prefix = std::make_unique_for_overwrite<char[]>(kMaxSlicePrefixBytes);
    // Copied a step at a time, each followed by a call of `progress`: where `base` is a
    // mapped file, its pages that the copy touched may then be dropped before the next
    // step, so that they never add up to a second prefix.
    uint64_t at = 0;
    for (const BaseRange& range : ranges) {
      for (uint64_t done = 0; done < range.length;) {
        const uint64_t step = std::min(range.length - done, kProgressBytes);
        std::memcpy(prefix.get() + at, base.data() + range.offset + done, static_cast<size_t>(step));
        at += step;
        done += step;
        if (progress) progress(made);
      }
    }
    const uint64_t start = made;
    const Progress pieceProgress = [&](uint64_t decoded) {
      if (progress) progress(start + decoded);
    };
    const std::span<char> into = out.subspan(static_cast<size_t>(made), static_cast<size_t>(size));
    const uint64_t decoded = decodeFrameInto(boundedReader(read, frameLeft), std::string_view(prefix.get(), prefixBytes),
                                             into, pieceProgress);
    if (decoded != size) invalid(which + " makes " + std::to_string(decoded) + " bytes, not " + std::to_string(size));
    made += size;
  }
}

}  // namespace mirelo::delta
