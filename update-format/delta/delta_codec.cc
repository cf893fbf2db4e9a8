#include "update-format/delta/delta_codec.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"
#include "update-format/delta/delta_manifest.h"

namespace mirelo::delta {
namespace {

[[noreturn]] void invalid(const std::string& detail) {
  throw InstallFailure::invalid(contract::kInvalidDeltaMessage).withDetail(detail);
}

struct FreeContext {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

// The frame magic of zstd, little-endian: anything else (a skippable frame, another format)
// is refused before decoding starts.
constexpr unsigned char kFrameMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

using Context = std::unique_ptr<ZSTD_DCtx, FreeContext>;

// A decoding context for one frame against `prefix`, its window bounded by the prefix's size.
Context contextFor(std::string_view prefix) {
  if (prefix.size() > kMaxPrefixBytes) invalid("a patch's base is larger than " + std::to_string(kMaxPrefixBytes));
  Context context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLogLimit(prefix.size())))) {
    throw std::bad_alloc();
  }
  // The prefix is referenced, not copied: it must stay in place until the frame ends.
  if (!prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size()))) {
    invalid("a patch's base cannot be used");
  }
  return context;
}

// The first bytes of a payload into `input`, at least the frame magic, which they must
// start with. Returns how many were read.
size_t readFrameStart(const Reader& read, std::vector<char>& input) {
  size_t got = read(input.data(), input.size());
  if (got == 0) invalid("a payload is empty");
  // A reader may hand out fewer bytes than the magic takes; gather them.
  while (got < sizeof kFrameMagic) {
    const size_t more = read(input.data() + got, input.size() - got);
    if (more == 0) break;
    got += more;
  }
  if (got < sizeof kFrameMagic || std::memcmp(input.data(), kFrameMagic, sizeof kFrameMagic) != 0) {
    invalid("a payload is not a zstd frame");
  }
  return got;
}

}  // namespace

uint64_t decodeFrame(const Reader& read, std::string_view prefix, uint64_t limit, const Sink& sink) {
  const Context context = contextFor(prefix);
  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), readFrameStart(read, input), 0};
  uint64_t produced = 0;
  bool ended = false;
  bool outputFull = false;
  for (;;) {
    if (in.pos == in.size && !outputFull) {
      const size_t got = read(input.data(), input.size());
      if (got == 0) break;
      if (ended) invalid("a payload holds bytes after its frame");
      in = ZSTD_inBuffer{input.data(), got, 0};
    }
    if (ended) {
      if (in.pos < in.size) invalid("a payload holds bytes after its frame");
      continue;
    }
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    const size_t result = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(result)) invalid(std::string("a payload cannot be decoded: ") + ZSTD_getErrorName(result));
    if (out.pos > limit - produced) {
      invalid("a payload decodes to more than its declared " + std::to_string(limit) + " bytes");
    }
    produced += out.pos;
    if (out.pos > 0) sink(output.data(), out.pos);
    outputFull = out.pos == out.size;
    // 0: the frame is decoded and flushed completely.
    if (result == 0) {
      ended = true;
      outputFull = false;
    }
  }
  if (!ended) invalid("a payload's frame is cut short");
  return produced;
}

uint64_t decodeFrameInto(const Reader& read, std::string_view prefix, std::span<char> out, const Progress& progress) {
  const Context context = contextFor(prefix);
  // zstd writes each block straight into `out` and takes its history from there.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1))) throw std::bad_alloc();
  char none = 0;
  ZSTD_outBuffer output{out.empty() ? &none : out.data(), out.size(), 0};
  std::vector<char> input(ZSTD_DStreamInSize());
  ZSTD_inBuffer in{input.data(), readFrameStart(read, input), 0};
  uint64_t reported = 0;
  for (;;) {
    if (in.pos == in.size) {
      const size_t got = read(input.data(), input.size());
      if (got == 0) invalid("a payload's frame is cut short");
      in = ZSTD_inBuffer{input.data(), got, 0};
    }
    const size_t consumed = in.pos;
    const size_t made = output.pos;
    const size_t result = ZSTD_decompressStream(context.get(), &output, &in);
    // A block that does not fit in what is left of `out` is an error of zstd's own.
    if (ZSTD_isError(result)) invalid(std::string("a payload cannot be decoded: ") + ZSTD_getErrorName(result));
    if (progress && output.pos - reported >= kProgressBytes) {
      reported = output.pos;
      progress(reported);
    }
    // 0: the frame is decoded completely.
    if (result == 0) break;
    if (in.pos == consumed && output.pos == made && in.pos < in.size) {
      invalid("a payload decodes to more than its declared " + std::to_string(out.size()) + " bytes");
    }
  }
  if (in.pos < in.size) invalid("a payload holds bytes after its frame");
  if (read(input.data(), input.size()) != 0) invalid("a payload holds bytes after its frame");
  return output.pos;
}

Reader memoryReader(std::string_view bytes) {
  auto offset = std::make_shared<size_t>(0);
  return [bytes, offset](char* buffer, size_t size) {
    const size_t n = std::min(size, bytes.size() - *offset);
    std::memcpy(buffer, bytes.data() + *offset, n);
    *offset += n;
    return n;
  };
}

uint64_t decodeFrame(std::string_view frame, std::string_view prefix, uint64_t limit, const Sink& sink) {
  return decodeFrame(memoryReader(frame), prefix, limit, sink);
}

}  // namespace mirelo::delta
