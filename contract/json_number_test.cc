/*
 * Checks the number rule with one table of JSON texts. Each text is parsed and passed to three
 * calls: wholeNumber over the full int64 range, wholeNumber over the int32 range, and
 * wholeUnsigned. The result of each call is compared with that row's expected value, where an
 * empty optional means the call must refuse the text.
 */
#include "contract/json_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace mirelo::contract {
namespace {

// One table for the rule every reader of the records applies.
TEST(JsonNumber, WholeValuesInRangeExactlyAndNothingElse) {
  // With the full int64 range in the first column, only the value's type, exactness or a magnitude
  // above int64 can make that column empty.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Boundary rows sit one past each range: 2147483648 is int32 max plus one, -2147483649 is int32
  // min minus one, and 9223372036854775808 fits only the unsigned column.
  const struct {
    const char* text;
    std::optional<int64_t> signed64;     // wholeNumber over the whole int64 range
    std::optional<int64_t> signed32;     // wholeNumber over the int32 range
    std::optional<uint64_t> unsigned64;  // wholeUnsigned
  } cases[] = {
      {"0", 0, 0, 0u},
      {"-5", -5, -5, std::nullopt},
      {"5.0", 5, 5, 5u},
      {"5e0", 5, 5, 5u},
      {"5.5", std::nullopt, std::nullopt, std::nullopt},
      {"2147483648", 2147483648, std::nullopt, 2147483648u},
      {"-2147483649", -2147483649LL, std::nullopt, std::nullopt},
      {"9223372036854775807", kMax, std::nullopt, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, std::nullopt, 18446744073709551615u},
      {"-9223372036854775808", kMin, std::nullopt, std::nullopt},
      {"9007199254740991.0", 9007199254740991, std::nullopt, 9007199254740991u},
      {"9007199254740992.0", std::nullopt, std::nullopt, std::nullopt},  // may have been rounded
      {"1e300", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the row's text in any failing expectation, since the loop alone would not
    // say which row failed.
    SCOPED_TRACE(c.text);
    // "true", "\"5\"" and "null" parse to a boolean, a string and null, which every call must
    // refuse as not numbers.
    const nlohmann::json value = nlohmann::json::parse(c.text);
    EXPECT_EQ(wholeNumber(value, kMin, kMax), c.signed64);
    EXPECT_EQ(wholeNumber(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()),
              c.signed32);
    EXPECT_EQ(wholeUnsigned(value), c.unsigned64);
  }
}

}  // namespace
}  // namespace mirelo::contract
