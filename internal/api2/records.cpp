#include "internal/api2/records.h"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/text/text.h"

namespace scanlume::api2 {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Ordinary decimal or exponent notation: an optional sign, digits with an optional point
// (at least one digit on either side), then an optional exponent. No hex, no inf, no nan.
bool isDecimalNotation(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return false;
  }
  return i == text.size();
}

// Finite as a double: values beyond the largest finite double are refused, values too small
// to represent read as zero and are accepted.
bool readsAsFiniteDouble(const std::string& text) {
  if (!isDecimalNotation(text)) return false;
  static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
  return std::isfinite(strtod_l(text.c_str(), nullptr, cLocale));
}

Result<Decimal> checked(std::string text) {
  if (!readsAsFiniteDouble(text)) return fail("invalid decimal " + text::quote(text));
  return Decimal{std::move(text)};
}

}  // namespace

Result<Decimal> readDecimal(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return Decimal{};
    case json::Kind::string: {
      std::string text = value.asString();
      for (char& c : text) {
        if (c == ',') c = '.';
      }
      std::string_view trimmed = text::trim(text);
      if (trimmed.empty()) return Decimal{};
      return checked(std::string(trimmed));
    }
    case json::Kind::number:
      return checked(value.numberText());
    default:
      return checked(json::write(value));
  }
}

}  // namespace scanlume::api2

namespace scanlume::json {

Decoded Codec<api2::Decimal>::decode(const Value& v, api2::Decimal& out) {
  Result<api2::Decimal> decimal = api2::readDecimal(v);
  if (!decimal) return std::unexpected(DecodeError{"", decimal.error().message});
  out = std::move(*decimal);
  return {};
}

}  // namespace scanlume::json
