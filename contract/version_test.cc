/*
 * Table tests for the two version checks: isVersionText against its length limit and against
 * control or non-ASCII bytes, and parseReleaseVersion with compareReleaseVersions against lists of
 * refused and accepted texts and of ordered pairs. The helper order parses both sides and throws
 * when either fails, so a mistyped table entry fails the test instead of comparing nothing.
 */
#include "contract/version.h"

#include <compare>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace mirelo {
namespace {

TEST(VersionText, OneToSixtyFourCharactersOfTheVersionAlphabet) {
  const struct {
    std::string version;
    bool valid;
  } cases[] = {
      {"3.2.0", true},
      {"1.0+build_7-rc.1", true},
      {"a", true},
      {std::string(64, '9'), true},
      {std::string(65, '9'), false},
      {"", false},
      {"3.2 beta", false},
      {"3/2", false},
      {"3.2\n", false},
      {std::string("3.2\0x", 5), false},
      {"3.\xC3\xA9", false},         // é
      {"\xEF\xBC\x93.2", false},     // a full-width digit
  };
  // The NUL case is built with an explicit length so the byte reaches isVersionText rather than
  // ending the text at "3.2".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(isVersionText(c.version), c.valid);
  }
}

std::strong_ordering order(std::string_view left, std::string_view right) {
  const std::optional<ReleaseVersion> a = parseReleaseVersion(left);
  const std::optional<ReleaseVersion> b = parseReleaseVersion(right);
  // Google Test reports an exception thrown inside a test as a failure, with this message naming
  // the unparsable pair.
  if (!a || !b) throw std::invalid_argument(std::string(left) + " or " + std::string(right) + " is no version");
  return compareReleaseVersions(*a, *b);
}

// Turning an ordering into a word lets a failed comparison print readable values.
const char* nameOf(std::strong_ordering order) {
  return order < 0 ? "lower" : order > 0 ? "higher" : "equal";
}

// Each left version is lower than, equal to or higher than the right one; every pair is
// also checked the other way round.
TEST(ReleaseVersionOrder, EveryPairOfTheTableBothWays) {
  // The rows cover padding to four components, numeric rather than textual components ("1.9" <
  // "1.10"), the nine-digit limit, and the prerelease rules: numeric below alphanumeric, ASCII
  // case order ("A" < "a") and numbers compared by length past any integer range.
  const struct {
    const char* left;
    const char* right;
    std::strong_ordering expected;
  } cases[] = {
      {"1.0", "2.0", std::strong_ordering::less},
      {"2.0", "1.5", std::strong_ordering::greater},
      {"1.5", "1.5", std::strong_ordering::equal},
      {"3.2", "3.2.0", std::strong_ordering::equal},
      {"3", "3.0.0.0", std::strong_ordering::equal},
      {"3.2.0.1", "3.2", std::strong_ordering::greater},
      {"0", "0.0.0.1", std::strong_ordering::less},
      {"1.9", "1.10", std::strong_ordering::less},
      {"1.10", "1.9.9.9", std::strong_ordering::greater},
      {"1.2.10", "1.2.9", std::strong_ordering::greater},
      {"9", "10", std::strong_ordering::less},
      {"999999999", "999999999.0.0.1", std::strong_ordering::less},
      {"999999998.999999999", "999999999", std::strong_ordering::less},
      {"2.0.0", "10.0.0", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0", std::strong_ordering::less},
      {"1.0-rc.1", "1.0", std::strong_ordering::less},
      {"1.0-rc.1", "1.0.0-rc.1", std::strong_ordering::equal},
      {"1.0.1-alpha", "1.0.0", std::strong_ordering::greater},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-alpha.beta", "1.0.0-beta", std::strong_ordering::less},
      {"1.0.0-beta", "1.0.0-beta.2", std::strong_ordering::less},
      {"1.0.0-beta.2", "1.0.0-beta.11", std::strong_ordering::less},
      {"1.0.0-beta.11", "1.0.0-rc.1", std::strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0", std::strong_ordering::less},
      {"1.0.0-1", "1.0.0-alpha", std::strong_ordering::less},
      {"1.0.0-2", "1.0.0-10", std::strong_ordering::less},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", std::strong_ordering::less},
      {"1.0.0-99999999999999999999", "1.0.0-a", std::strong_ordering::less},
      {"1.0.0-A", "1.0.0-a", std::strong_ordering::less},
      {"1.0.0-Z", "1.0.0-a", std::strong_ordering::less},
      {"1.0.0-a-b", "1.0.0-a", std::strong_ordering::greater},
      {"1.0.0--", "1.0.0-0", std::strong_ordering::greater},
      {"1.0.0-0", "1.0.0-0.0", std::strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0-rc.1", std::strong_ordering::equal},
      {"1.0.0-rc1", "1.0.0-rc.1", std::strong_ordering::greater},
      {"2.0-rc.1", "1.9.9", std::strong_ordering::greater},
      {"1.0.0-x.7.z.92", "1.0.0-x.7.z.93", std::strong_ordering::less},
      {"1.0.0-x-y-z.-", "1.0.0-x-y-z", std::strong_ordering::greater},
      {"0.0.0-0", "0", std::strong_ordering::less},
      {"4.3.2.1", "4.3.2.1-rc", std::strong_ordering::greater},
      {"1.0.0-beta", "1.0.0-Beta", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " <=> " + c.right);
    EXPECT_STREQ(nameOf(order(c.left, c.right)), nameOf(c.expected));
    // 0 <=> expected reverses the expected ordering (less becomes greater, equal stays equal), so
    // every row also checks that the comparison is antisymmetric.
    EXPECT_STREQ(nameOf(order(c.right, c.left)), nameOf(0 <=> c.expected));
  }
}

TEST(ReleaseVersionOrder, WhatTheGrammarRefuses) {
  // Each text breaks one rule: empty parts or extra dots, leading zeros, a fifth component, ten
  // digits, an empty or zero-padded prerelease identifier, build metadata or an underscore, a
  // prefix, sign or space, non-ASCII characters, or an embedded NUL.
  const std::vector<std::string> refused = {
      "", ".", "1.", ".1", "1..2", "01", "1.02", "00", "1.2.3.4.5", "1000000000", "1.1000000000",
      "1.0-", "1.0-rc.", "1.0-rc..1", "1.0-01", "1.0-rc.01", "1.0+build", "1.0-rc+build", "1.0-rc_1",
      "v1.0", "1.0 ", " 1.0", "1,0", "-rc", "1.0-r\xC3\xA9", "\xEF\xBC\x91.0", std::string("1.0\0", 4),
      "1.0-rc 1", "0x10", "+1", "-1",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseReleaseVersion(text).has_value());
  }
  // The accepted texts mark the edges: every component at its largest, a lone zero identifier, and
  // identifiers made of or containing dashes, as in "1.0-a-b.-.0".
  for (const std::string text : {"0", "1", "0.0.0.0", "999999999.999999999.999999999.999999999", "1.0-0",
                                 "1.0-rc.1", "1.0-a-b.-.0", "10.20.30-alpha.1.beta-2"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parseReleaseVersion(text).has_value());
  }
}

}  // namespace
}  // namespace mirelo
