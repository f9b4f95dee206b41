#pragma once
// A whole text read as one decimal number: counters, ids and handles that we
// or the system wrote as plain digits.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace vx {

// Digits only, at least one, to the end of the text; a '-' first only for a
// signed Number. No '+', blanks or other bases; a value past Number's range
// gives none, never a wrapped or clamped one.
template <std::integral Number>
std::optional<Number> parse_decimal(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace vx
