// Applies one payload of a delta to its base file as the helper does (the base read whole,
// the output hashed as it is made) and writes nothing, for the per-file figures of
// bench/delta_real_programs.sh. Prints the seconds the application took; the peak memory is
// the process's, as GNU time reports it around this program.
//
//   delta_apply_one zstd|suffix BASE PAYLOAD SIZE

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/sha256.h"
#include "platform/tree.h"
#include "platform/unique_fd.h"
#include "update-format/delta/delta_codec.h"
#include "update-format/delta/suffix_patch.h"

int main(int argc, char** argv) {
  using namespace mirelo;
  if (argc != 5) {
    std::fprintf(stderr, "usage: delta_apply_one zstd|suffix BASE PAYLOAD SIZE\n");
    return 2;
  }
  try {
    const std::string method = argv[1];
    const UniqueFd baseFd(::open(argv[2], O_RDONLY | O_CLOEXEC));
    const UniqueFd payloadFd(::open(argv[3], O_RDONLY | O_CLOEXEC));
    if (!baseFd || !payloadFd) throw std::runtime_error("cannot open the base or the payload");
    const std::string base = readAll(baseFd.get(), static_cast<size_t>(delta::kMaxPrefixBytes));
    const std::string payload = readAll(payloadFd.get(), size_t{1} << 30);
    const uint64_t size = std::strtoull(argv[4], nullptr, 10);
    const auto start = std::chrono::steady_clock::now();
    Sha256 digest;
    const delta::Sink sink = [&](const char* data, size_t n) { digest.update(data, n); };
    if (method == "suffix") {
      delta::applySuffixPatch(base, std::string_view(payload), size, sink);
    } else {
      delta::decodeFrame(std::string_view(payload), base, size, sink);
    }
    digest.finish();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "delta_apply_one: %s\n", error.what());
    return 1;
  }
}
