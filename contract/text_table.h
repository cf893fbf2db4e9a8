#pragma once

// One table per enum gives both directions of its text: an array of {value, text} pairs,
// read by textOf (value to text) and valueOf (text to value). A text is compared exactly,
// byte for byte.

#include <cstddef>
#include <optional>
#include <string_view>

namespace mirelo::contract {

template <class Enum>
struct TextEntry {
  Enum value;
  std::string_view text;
};

// The text of `value`, or `otherwise` when the table has none for it.
template <class Enum, size_t N>
constexpr std::string_view textOf(const TextEntry<Enum> (&table)[N], Enum value, std::string_view otherwise = {}) {
  for (const TextEntry<Enum>& entry : table) {
    if (entry.value == value) return entry.text;
  }
  return otherwise;
}

// The value whose text is exactly `text`, or nothing.
template <class Enum, size_t N>
constexpr std::optional<Enum> valueOf(const TextEntry<Enum> (&table)[N], std::string_view text) {
  for (const TextEntry<Enum>& entry : table) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

}  // namespace mirelo::contract
