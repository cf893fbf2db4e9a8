// Sliced patches with arbitrary bytes. The input is cut into a file size, a base (the
// installed file) and the rest. The rest is applied as a hostile sliced patch of the base
// into a buffer of the size, the way the helper applies one into a mapped file: it fails
// only as an invalid delta, and when it does not fail it made exactly the size. The rest is
// also taken as a new version of the base and patched the way the producer patches a large
// file: that patch applies back to exactly the rest.

#include <cstdint>
#include <string>
#include <string_view>

#include "contract/failure_reasons.h"
#include "fuzz/fuzz_support.h"
#include "tools/delta/sliced_diff.h"
#include "update-helper/common/install_failure.h"
#include "update-format/delta/sliced_patch.h"

namespace {

using mirelo::fuzz::require;
namespace delta = mirelo::delta;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t fileSize = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * 16;
  const size_t baseSize = std::min<size_t>(size - 4, (static_cast<size_t>(data[2]) << 8) | data[3]);
  const std::string_view base(reinterpret_cast<const char*>(data) + 4, baseSize);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4 + baseSize, size - 4 - baseSize);

  std::string out(fileSize, '\0');
  try {
    const uint64_t made = delta::applySlicedPatch(base, delta::memoryReader(rest), out);
    require(made == fileSize, "an accepted patch makes exactly the declared size");
  } catch (const mirelo::InstallFailure& failure) {
    require(failure.message() == mirelo::contract::kInvalidDeltaMessage, "a hostile patch fails as an invalid delta");
  }

  const std::string patch = delta::makeSlicedPatch(base, rest, 1);
  std::string rebuilt(rest.size(), '\0');
  try {
    delta::applySlicedPatch(base, delta::memoryReader(patch), rebuilt);
  } catch (const mirelo::InstallFailure&) {
    require(false, "the producer's patch applies");
  }
  require(rebuilt == rest, "the producer's patch makes the new version");
  return 0;
}
