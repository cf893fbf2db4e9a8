#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo {

// The one version rule of the update helper: 1 to 64 characters from [0-9A-Za-z.+_-]. A
// request's version must follow it, and the event log writes only a version that does.
bool isVersionText(std::string_view version);

// A release version that can be ordered: 1 to 4 dot-separated numeric components of ASCII
// digits (no leading zero but in "0" itself, each at most 999999999), then optionally "-" and
// a prerelease of dot-separated identifiers of [0-9A-Za-z-] (a numeric one without leading
// zeros). Nothing else: no "+build", no spaces, no other digits. Missing trailing components
// count as 0, so "3.2" and "3.2.0" are the same version.
struct ReleaseVersion {
  static constexpr size_t kMaxComponents = 4;
  static constexpr uint32_t kMaxComponent = 999999999;

  std::array<uint32_t, kMaxComponents> components{};
  std::vector<std::string> prerelease;
};

// The grammar above in a few words, for messages that refuse a version.
inline constexpr char kReleaseVersionRule[] =
    "1 to 4 dot-separated numbers, optionally followed by \"-\" and a prerelease";

// The version `text` stands for, or nothing when it does not follow the grammar.
std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text);

// The order of releases: components as numbers, left to right; a prerelease is lower than
// the same version without one; two prereleases compare identifier by identifier, a numeric
// one as a number and lower than any alphanumeric one, alphanumeric ones in ASCII order, and
// a shorter list is lower when all of its identifiers equal the longer one's first ones.
std::strong_ordering compareReleaseVersions(const ReleaseVersion& left, const ReleaseVersion& right);

}  // namespace mirelo
