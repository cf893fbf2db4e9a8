// Feeds up to three lines of arbitrary bytes to the release-version grammar and checks that
// the order of what it accepts is a total order: every version equals itself, each pair
// compares the opposite way round, equal versions compare alike with a third, and the order
// is transitive. A version that is accepted also reads the same once a ".0" component is
// added while there is room for one.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "contract/version.h"

namespace {

using mirelo::compareReleaseVersions;
using mirelo::ReleaseVersion;

std::strong_ordering reversed(std::strong_ordering order) { return 0 <=> order; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mirelo::fuzz::require;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<ReleaseVersion> versions;
  size_t start = 0;
  for (int line = 0; line < 3 && start <= input.size(); ++line) {
    const size_t end = input.find('\n', start);
    const std::string_view text = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (std::optional<ReleaseVersion> version = mirelo::parseReleaseVersion(text)) {
      versions.push_back(std::move(*version));
      // One more zero component names the same version.
      const std::string_view release = text.substr(0, text.find('-'));
      const size_t dots = static_cast<size_t>(std::count(release.begin(), release.end(), '.'));
      if (dots + 1 < ReleaseVersion::kMaxComponents) {
        std::string longer(release);
        longer += ".0";
        longer += text.substr(release.size());
        const std::optional<ReleaseVersion> same = mirelo::parseReleaseVersion(longer);
        require(same.has_value(), "a version with one more zero component is a version");
        require(compareReleaseVersions(*same, versions.back()) == 0, "a zero component changes nothing");
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (const ReleaseVersion& a : versions) {
    require(compareReleaseVersions(a, a) == 0, "a version equals itself");
    for (const ReleaseVersion& b : versions) {
      const std::strong_ordering ab = compareReleaseVersions(a, b);
      require(compareReleaseVersions(b, a) == reversed(ab), "a pair compares the opposite way round");
      for (const ReleaseVersion& c : versions) {
        const std::strong_ordering bc = compareReleaseVersions(b, c);
        const std::strong_ordering ac = compareReleaseVersions(a, c);
        if (ab == 0) require(ac == bc, "equal versions compare alike with a third");
        if (ab <= 0 && bc <= 0) require(ac <= 0, "the order is transitive");
        if (ab < 0 && bc < 0) require(ac < 0, "the strict order is transitive");
      }
    }
  }
  return 0;
}
