#pragma once

// Hostile zstd frames for the delta tests.

#include <zstd.h>

#include <string>

namespace mirelo::delta_testing {

// A frame whose header asks for a window of 2^windowLog bytes: streamed with an unknown
// size, so that zstd cannot shrink the window to fit the content.
inline std::string frameWithWindow(const std::string& content, int windowLog) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(context, &output, &none, ZSTD_e_end) > 0) {
  }
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

}  // namespace mirelo::delta_testing
