#pragma once

// Material for the delta tests: hostile zstd frames, the check that a hostile payload is
// refused, and the source of a small program whose two versions differ as releases of a
// program do.

#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "contract/failure_reasons.h"
#include "platform/install_failure.h"

namespace mirelo::delta_testing {

// Runs `apply`, which must fail as an invalid delta whose detail says `reason`.
template <typename Apply>
void expectInvalidDelta(Apply&& apply, const std::string& reason) {
  try {
    apply();
    ADD_FAILURE() << "applied";
  } catch (const InstallFailure& failure) {
    EXPECT_EQ(failure.message(), contract::kInvalidDeltaMessage) << failure.detail();
    EXPECT_NE(failure.detail().find(reason), std::string::npos) << failure.detail();
  }
}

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

// A C program of sixty small functions. The second version has one function more, called
// first, so the code of everything after it moves and every call to it changes.
inline std::string smallProgramSource(bool second) {
  std::string text = "#include <stdio.h>\n#include <string.h>\n";
  if (second) text += "static int check(const char* s) { return s && strlen(s) > 3 ? s[3] * 7 : -1; }\n";
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    text += "int work" + n + "(int x) { int y = x * " + std::to_string(i + 3) + "; for (int k = 0; k < " +
            std::to_string(i % 7 + 2) + "; ++k) y ^= (y << " + std::to_string(i % 5 + 1) + ") + k; printf(\"work" +
            n + " %d\\n\", y); return y + " + n + "; }\n";
  }
  text += "int main(int argc, char** argv) {\n  int t = 0;\n";
  if (second) text += "  t += check(argv[0]);\n";
  for (int i = 0; i < 60; ++i) text += "  t += work" + std::to_string(i) + "(argc + " + std::to_string(i) + ");\n";
  return text + "  printf(\"%d\\n\", t);\n  return 0;\n}\n";
}

}  // namespace mirelo::delta_testing
