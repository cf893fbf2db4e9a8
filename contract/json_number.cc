/*
 * Applies the one number rule to a parsed JSON value. wholeNumber and wholeUnsigned each branch on
 * how the parser stored the number (unsigned, signed or floating). Both send floating values
 * through exactWholeDouble.
 */
#include "contract/json_number.h"

#include <cmath>
#include <limits>

namespace mirelo::contract {
namespace {

// 2^53: from here on a double no longer holds every whole value.
constexpr double kExactDoubleLimit = 9007199254740992.0;

std::optional<double> exactWholeDouble(const nlohmann::json& value) {
  const double d = value.get<double>();
  // Example: 5.0 passes, 5.5 fails the trunc test, and 9007199254740992.0 fails the limit, since a
  // double there may be a rounded neighbour of the written value.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= kExactDoubleLimit) return std::nullopt;
  return d;
}

}  // namespace

std::optional<int64_t> wholeNumber(const nlohmann::json& value, int64_t min, int64_t max) {
  std::optional<int64_t> whole;
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    // A value above the int64 maximum, such as 9223372036854775808, leaves whole empty so that the
    // check below refuses it instead of wrapping it negative.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) whole = static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    whole = value.get<int64_t>();
  } else if (value.is_number_float()) {
    // The cast stays within int64 because exactWholeDouble bounds |d| below 2^53.
    if (const auto d = exactWholeDouble(value)) whole = static_cast<int64_t>(*d);
  }
  if (!whole || *whole < min || *whole > max) return std::nullopt;
  return whole;
}

std::optional<uint64_t> wholeUnsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t i = value.get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  if (value.is_number_float()) {
    const auto d = exactWholeDouble(value);
    // -0.0 is not below 0, so it passes and converts to 0.
    if (!d || *d < 0) return std::nullopt;
    return static_cast<uint64_t>(*d);
  }
  return std::nullopt;
}

}  // namespace mirelo::contract
