#include "update-format/delta/suffix_patch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "update-format/delta/delta_manifest.h"
#include "update-format/delta/little_endian.h"

namespace mirelo::delta {
namespace {

constexpr size_t kPieceBytes = size_t{1} << 20;
constexpr int kMaxVarintBytes = 10;

[[noreturn]] void invalid(const std::string& detail) {
  throw InstallFailure::invalid(contract::kInvalidDeltaMessage).withDetail("a suffix patch " + detail);
}

// The sections of a decoded patch, after its header was checked against the declared size.
struct Sections {
  std::string_view controls;
  std::string_view zeros;
  std::string_view deltas;
  std::string_view extra;
};

struct Header {
  uint64_t controlBytes;
  uint64_t zeroBytes;
  uint64_t deltaBytes;
  uint64_t extraBytes;
};

Header headerOf(std::string_view patch) {
  return Header{readLittleEndian(patch.data() + 4, 8), readLittleEndian(patch.data() + 12, 8),
                readLittleEndian(patch.data() + 20, 8), readLittleEndian(patch.data() + 28, 8)};
}

// The total length that the header at the start of `patch` declares, after checking that
// its sections fit a file of `size` bytes: controls, zeros and deltas within the allowance,
// extra bytes at most the file's.
uint64_t declaredLength(std::string_view patch, uint64_t size) {
  if (std::memcmp(patch.data(), kSuffixPatchMagic, sizeof kSuffixPatchMagic) != 0) invalid("has no header");
  const Header header = headerOf(patch);
  // Each term is checked before it is added, so no sum can overflow.
  const uint64_t allowance = size + kSuffixControlAllowance;
  if (header.controlBytes > allowance || header.zeroBytes > allowance - header.controlBytes ||
      header.deltaBytes > allowance - header.controlBytes - header.zeroBytes) {
    invalid("declares more controls and runs than its file allows");
  }
  if (header.extraBytes > size) invalid("declares more extra bytes than its file has");
  return kSuffixPatchHeaderBytes + header.controlBytes + header.zeroBytes + header.deltaBytes + header.extraBytes;
}

Sections sectionsOf(std::string_view patch) {
  const Header header = headerOf(patch);
  std::string_view rest = patch.substr(kSuffixPatchHeaderBytes);
  Sections sections;
  sections.controls = rest.substr(0, header.controlBytes);
  rest.remove_prefix(header.controlBytes);
  sections.zeros = rest.substr(0, header.zeroBytes);
  rest.remove_prefix(header.zeroBytes);
  sections.deltas = rest.substr(0, header.deltaBytes);
  sections.extra = rest.substr(header.deltaBytes);
  return sections;
}

// One LEB128 varint from the front of `controls`, which it consumes.
uint64_t readVarint(std::string_view& section) {
  uint64_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (section.empty()) invalid("has a control or run cut short");
    const auto byte = static_cast<unsigned char>(section.front());
    section.remove_prefix(1);
    // The tenth byte holds bit 63 alone.
    if (i == kMaxVarintBytes - 1 && byte > 1) invalid("has a number beyond 64 bits");
    value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i > 0) invalid("has a number with a redundant byte");
      return value;
    }
  }
  invalid("has a number beyond 64 bits");
}

// Gathers output into pieces of kPieceBytes for the sink.
class Output {
 public:
  explicit Output(const Sink& sink) : sink_(sink) {}

  void copy(const char* data, size_t size) {
    while (size > 0) {
      const size_t n = std::min(size, kPieceBytes - used_);
      std::memcpy(piece_.get() + used_, data, n);
      advance(n);
      data += n;
      size -= n;
    }
  }

  void flush() {
    if (used_ > 0) sink_(piece_.get(), used_);
    used_ = 0;
  }

 private:
  void advance(size_t n) {
    used_ += n;
    if (used_ == kPieceBytes) flush();
  }

  const Sink& sink_;
  std::unique_ptr<char[]> piece_ = std::make_unique_for_overwrite<char[]>(kPieceBytes);
  size_t used_ = 0;
};

// The added bytes: the base's, changed by the runs of the zeros and deltas sections.
class Runs {
 public:
  explicit Runs(const Sections& sections) : zeros_(sections.zeros), deltas_(sections.deltas) {}

  // The `size` bytes that one control adds, made from the base's from `base` on. A word
  // ends with them at the latest.
  void add(const char* base, uint64_t size, Output& output) {
    while (size > 0) {
      if (zero_ == 0 && !wordPending_) {
        if (zeros_.empty()) {
          // Past the last run every byte is taken as it is.
          if (!deltas_.empty()) invalid("has more deltas than zero counts");
          output.copy(base, static_cast<size_t>(size));
          return;
        }
        zero_ = readVarint(zeros_);
        const uint64_t zigzag = readVarint(deltas_);
        if (zigzag > UINT32_MAX) invalid("has a delta beyond 32 bits");
        delta_ = static_cast<uint32_t>((zigzag & 1) != 0 ? ~(zigzag >> 1) : zigzag >> 1);
        wordPending_ = true;
        continue;
      }
      if (zero_ > 0) {
        const size_t n = static_cast<size_t>(std::min(size, zero_));
        output.copy(base, n);
        zero_ -= n;
        base += n;
        size -= n;
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, 4));
      uint32_t word = 0;
      for (size_t i = 0; i < n; ++i) word |= static_cast<uint32_t>(static_cast<unsigned char>(base[i])) << (8 * i);
      word += delta_;
      char bytes[4];
      for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(word >> (8 * i));
      output.copy(bytes, n);
      wordPending_ = false;
      base += n;
      size -= n;
    }
  }

  bool usedUp() const { return zeros_.empty() && deltas_.empty() && zero_ == 0 && !wordPending_; }

 private:
  std::string_view zeros_;
  std::string_view deltas_;
  // What is left of the current run: bytes to take as they are, then the word.
  uint64_t zero_ = 0;
  bool wordPending_ = false;
  uint32_t delta_ = 0;
};

void apply(std::string_view base, const Sections& sections, uint64_t size, const Sink& sink) {
  std::string_view controls = sections.controls;
  std::string_view extra = sections.extra;
  Runs runs(sections);
  uint64_t from = 0;
  uint64_t produced = 0;
  Output output(sink);
  while (!controls.empty()) {
    const uint64_t seek = readVarint(controls);
    const uint64_t add = readVarint(controls);
    const uint64_t insert = readVarint(controls);
    // Zigzag: odd values move back by (value >> 1) + 1, even ones forward by value >> 1.
    if ((seek & 1) != 0) {
      const uint64_t back = (seek >> 1) + 1;
      if (back > from) invalid("seeks before the start of its base");
      from -= back;
    } else {
      if ((seek >> 1) > base.size() - from) invalid("seeks past the end of its base");
      from += seek >> 1;
    }
    if (add > size - produced || insert > size - produced - add) invalid("makes more than the declared size");
    if (add > base.size() - from) invalid("adds past the end of its base");
    if (insert > extra.size()) invalid("inserts more than its extra section holds");
    runs.add(base.data() + from, add, output);
    from += add;
    output.copy(extra.data(), static_cast<size_t>(insert));
    extra.remove_prefix(static_cast<size_t>(insert));
    produced += add + insert;
  }
  if (produced != size) invalid("makes fewer bytes than declared");
  if (!runs.usedUp() || !extra.empty()) invalid("leaves bytes of its sections unused");
  output.flush();
}

}  // namespace

uint64_t applySuffixPatch(std::string_view base, const Reader& read, uint64_t size, const Sink& sink) {
  if (size > kMaxSuffixTargetBytes) invalid("makes a file larger than " + std::to_string(kMaxSuffixTargetBytes));
  // The decoded patch is kept whole: the controls, the runs and the extra section are read
  // side by side. It is reserved once its header has shown its length to fit the size.
  std::string patch;
  uint64_t length = 0;
  decodeFrame(read, base, suffixPatchLimit(size), [&](const char* data, size_t n) {
    if (length == 0) {
      const size_t take = std::min(n, kSuffixPatchHeaderBytes - std::min(patch.size(), kSuffixPatchHeaderBytes));
      patch.append(data, take);
      data += take;
      n -= take;
      if (patch.size() < kSuffixPatchHeaderBytes) return;
      length = declaredLength(patch, size);
      patch.reserve(static_cast<size_t>(length));
    }
    if (n > length - patch.size()) invalid("holds bytes after its sections");
    patch.append(data, n);
  });
  if (length == 0 || patch.size() != length) invalid("is cut short");
  apply(base, sectionsOf(patch), size, sink);
  return size;
}

uint64_t applySuffixPatch(std::string_view base, std::string_view payload, uint64_t size, const Sink& sink) {
  return applySuffixPatch(base, memoryReader(payload), size, sink);
}

}  // namespace mirelo::delta
