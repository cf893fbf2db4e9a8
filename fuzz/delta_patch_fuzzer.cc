// Patch application with arbitrary bytes. The input is cut into a limit, a prefix (the
// installed file) and the rest. The rest is decoded as a hostile payload against the prefix:
// it fails only as an invalid delta, never hands out more than the limit, and what it
// decodes is what zstd itself decodes from the same frame and prefix. The rest is also
// compressed as new content against the prefix, the way the producer makes a patch: that
// patch decodes to exactly the content, and refuses a limit one byte short. The rest is also
// decoded into a buffer of the limit's size, the way the helper decodes into a mapped file.

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "contract/failure_reasons.h"
#include "fuzz/fuzz_support.h"
#include "tools/delta/delta_writer.h"
#include "update-helper/common/install_failure.h"
#include "update-format/delta/delta_codec.h"

namespace {

using mirelo::fuzz::require;
namespace delta = mirelo::delta;

// What zstd alone makes of the frame, with no limit but 1 MiB: nothing when it fails.
bool referenceDecode(std::string_view frame, std::string_view prefix, std::string& out) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, delta::windowLogLimit(prefix.size()));
  if (!prefix.empty()) ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size());
  out.assign(size_t{1} << 20, '\0');
  const size_t result = ZSTD_decompressDCtx(context, out.data(), out.size(), frame.data(), frame.size());
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(result)) return false;
  out.resize(result);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t limit = static_cast<uint64_t>(data[0]) * 64;
  const size_t prefixSize = std::min<size_t>(size - 3, (static_cast<size_t>(data[1]) << 8) | data[2]);
  const std::string_view prefix(reinterpret_cast<const char*>(data) + 3, prefixSize);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 3 + prefixSize, size - 3 - prefixSize);

  std::string decoded;
  bool refused = false;
  try {
    delta::decodeFrame(rest, prefix, limit, [&](const char* piece, size_t length) {
      decoded.append(piece, length);
      require(decoded.size() <= limit, "no more than the declared size is ever handed out");
    });
  } catch (const mirelo::InstallFailure& failure) {
    require(failure.message() == mirelo::contract::kInvalidDeltaMessage, "a hostile payload fails as an invalid delta");
    refused = true;
  }
  if (!refused) {
    std::string reference;
    require(referenceDecode(rest, prefix, reference) && reference == decoded,
            "an accepted payload decodes as zstd decodes it");
  }

  // Decoded straight into a buffer of the declared size, as the helper decodes into a mapped
  // file: refused only as an invalid delta, and what it accepts is what zstd decodes.
  std::string into(limit, '\0');
  try {
    const uint64_t made = delta::decodeFrameInto(delta::memoryReader(rest), prefix, into);
    std::string reference;
    require(referenceDecode(rest, prefix, reference) && reference == into.substr(0, made),
            "a payload decoded in place decodes as zstd decodes it");
  } catch (const mirelo::InstallFailure& failure) {
    require(failure.message() == mirelo::contract::kInvalidDeltaMessage, "a hostile payload fails as an invalid delta");
  }

  const std::string patch = delta::compressPayload(rest, prefix);
  std::string content;
  delta::decodeFrame(patch, prefix, rest.size(), [&](const char* piece, size_t length) { content.append(piece, length); });
  require(content == rest, "a patch decodes to its content");
  if (!rest.empty()) {
    bool shortRefused = false;
    try {
      delta::decodeFrame(patch, prefix, rest.size() - 1, [](const char*, size_t) {});
    } catch (const mirelo::InstallFailure&) {
      shortRefused = true;
    }
    require(shortRefused, "a patch that decodes past its declared size is refused");
  }
  return 0;
}
