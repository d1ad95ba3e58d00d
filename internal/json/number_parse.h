#pragma once

// Readings of a JSON number's exact text; internal to the json module.

#include <charconv>
#include <optional>
#include <string_view>

namespace scanlume::json::detail {

// The whole text as a base-10 integer of type I; fractions, exponents and overflow give nothing.
template <class I>
std::optional<I> readInteger(std::string_view text) {
  I n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The nearest double; a magnitude too small for a double gives a signed zero, one too large
// gives nothing.
std::optional<double> readDouble(std::string_view text);

}  // namespace scanlume::json::detail
