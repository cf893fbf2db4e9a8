#pragma once

// The one number rule of the work-directory records, for every reader of them (the helper's
// store and session, the client): a number is a whole value in the field's range, exact. An
// integer written as plain digits is exact in the full 64-bit range; one written with a
// fraction or an exponent (5.0, 5e0) counts only below 2^53, where a double still holds every
// whole value, so that a value the parser may have rounded is never taken for the one that
// was written. Booleans, strings and anything else are not numbers.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace mirelo::contract {

// The value when it is a whole number in [min, max]; nothing otherwise.
std::optional<int64_t> wholeNumber(const nlohmann::json& value, int64_t min, int64_t max);
// The value when it is a whole number in [0, 2^64 - 1]; nothing otherwise.
std::optional<uint64_t> wholeUnsigned(const nlohmann::json& value);

}  // namespace mirelo::contract
