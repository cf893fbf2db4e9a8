/*
 * Checks version text in two strengths. isVersionText only limits length and alphabet, while
 * parseReleaseVersion applies the stricter grammar that can be ordered. Parsing cuts at the first
 * dash, checks release parts with component and prerelease parts with isPrereleaseIdentifier, and
 * compareReleaseVersions then orders two parsed values through compareIdentifiers and
 * compareNumeric.
 */
#include "contract/version.h"

namespace mirelo {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII ranges only: every byte of a multibyte UTF-8 character falls outside them, so "é" or a
// full-width digit is refused.
bool isIdentifierCharacter(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool isNumeric(std::string_view text) {
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// The parts of `text` between the dots; an empty part stays as one.
std::vector<std::string_view> splitAtDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // "1" gives ["1"], "" gives [""] and "1." gives ["1", ""], so leading, trailing and doubled dots
  // leave an empty part that the callers refuse.
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A numeric component: digits only, no leading zero but "0", at most kMaxComponent.
std::optional<uint32_t> component(std::string_view text) {
  // At most nine digits keeps the value within kMaxComponent and far below 2^32, so the loop
  // cannot overflow; "1000000000" has ten digits and is refused.
  if (text.empty() || text.size() > 9 || !isNumeric(text)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  uint32_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
  return value;
}

bool isPrereleaseIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isIdentifierCharacter(c)) return false;
  }
  // Only an all-digit identifier must lack a leading zero: "01" is refused, "0" and "0a" pass.
  return !(isNumeric(text) && text.size() > 1 && text.front() == '0');
}

// Two numeric identifiers without leading zeros, of any length: the longer is the larger.
std::strong_ordering compareNumeric(std::string_view left, std::string_view right) {
  // No integer conversion is done, so twenty-digit identifiers still compare:
  // "99999999999999999999" is shorter than "100000000000000000000" and so lower.
  if (left.size() != right.size()) return left.size() <=> right.size();
  return left.compare(right) <=> 0;
}

std::strong_ordering compareIdentifiers(std::string_view left, std::string_view right) {
  const bool leftNumeric = isNumeric(left);
  const bool rightNumeric = isNumeric(right);
  if (leftNumeric && rightNumeric) return compareNumeric(left, right);
  // A numeric identifier sorts below any alphanumeric one, so "1" < "alpha".
  if (leftNumeric != rightNumeric) return leftNumeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return left.compare(right) <=> 0;
}

}  // namespace

bool isVersionText(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  for (const char c : version) {
    if (!isIdentifierCharacter(c) && c != '.' && c != '+' && c != '_') return false;
  }
  return true;
}

std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text) {
  // Only the first dash ends the release part; later dashes belong to identifiers, so "1.0.0-a-b"
  // has the single identifier "a-b". Without a dash, substr keeps the whole text.
  const size_t dash = text.find('-');
  const std::string_view release = text.substr(0, dash);
  ReleaseVersion version;
  const std::vector<std::string_view> parts = splitAtDots(release);
  // Components not written stay zero, which makes "3.2" equal to "3.2.0".
  if (parts.size() > ReleaseVersion::kMaxComponents) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::optional<uint32_t> value = component(parts[i]);
    if (!value) return std::nullopt;
    version.components[i] = *value;
  }
  if (dash != std::string_view::npos) {
    // A trailing dash splits into [""], which isPrereleaseIdentifier refuses, so "1.0-" fails.
    for (std::string_view identifier : splitAtDots(text.substr(dash + 1))) {
      if (!isPrereleaseIdentifier(identifier)) return std::nullopt;
      version.prerelease.emplace_back(identifier);
    }
  }
  return version;
}

std::strong_ordering compareReleaseVersions(const ReleaseVersion& left, const ReleaseVersion& right) {
  if (const auto order = left.components <=> right.components; order != 0) return order;
  // A release is higher than any of its prereleases.
  if (left.prerelease.empty() || right.prerelease.empty()) {
    // One list is empty here, so equal sizes mean both are empty.
    return right.prerelease.size() == left.prerelease.size() ? std::strong_ordering::equal
           : left.prerelease.empty()                         ? std::strong_ordering::greater
                                                             : std::strong_ordering::less;
  }
  const size_t common = std::min(left.prerelease.size(), right.prerelease.size());
  for (size_t i = 0; i < common; ++i) {
    if (const auto order = compareIdentifiers(left.prerelease[i], right.prerelease[i]); order != 0) return order;
  }
  // All shared identifiers are equal, so the shorter list is lower: "alpha" < "alpha.1".
  return left.prerelease.size() <=> right.prerelease.size();
}

}  // namespace mirelo
