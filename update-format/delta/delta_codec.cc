#include "update-format/delta/delta_codec.h"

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

}  // namespace

uint64_t decodeFrame(const Reader& read, std::string_view prefix, uint64_t limit, const Sink& sink) {
  if (prefix.size() > kMaxPrefixBytes) invalid("a patch's base is larger than " + std::to_string(kMaxPrefixBytes));
  std::unique_ptr<ZSTD_DCtx, FreeContext> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, windowLogLimit(prefix.size())))) {
    throw std::bad_alloc();
  }
  // The prefix is referenced, not copied: it must stay in place until the frame ends.
  if (!prefix.empty() && ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), prefix.data(), prefix.size()))) {
    invalid("a patch's base cannot be used");
  }

  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), 0, 0};
  uint64_t produced = 0;
  bool started = false;
  bool ended = false;
  bool outputFull = false;
  for (;;) {
    if (in.pos == in.size && !outputFull) {
      size_t got = read(input.data(), input.size());
      if (got == 0) break;
      if (ended) invalid("a payload holds bytes after its frame");
      if (!started) {
        // A reader may hand out fewer bytes than the magic takes; gather them.
        while (got < sizeof kFrameMagic) {
          const size_t more = read(input.data() + got, input.size() - got);
          if (more == 0) break;
          got += more;
        }
        if (got < sizeof kFrameMagic || std::memcmp(input.data(), kFrameMagic, sizeof kFrameMagic) != 0) {
          invalid("a payload is not a zstd frame");
        }
        started = true;
      }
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
  if (!started) invalid("a payload is empty");
  if (!ended) invalid("a payload's frame is cut short");
  return produced;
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
