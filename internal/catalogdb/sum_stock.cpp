/*
 * Adds up stock amounts given as text and returns the total as text, using exact rational
 * arithmetic so that nothing is rounded along the way. Each value is trimmed, read as a fraction
 * or in decimal notation, and added to one running sum, which formatSixDecimals rounds once at the
 * end. Blank and unreadable values are left out instead of failing the total.
 */
#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/catalogdb/product_rules.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

using boost::multiprecision::cpp_int;
using boost::multiprecision::cpp_rational;

// Exponents beyond this count as unreadable: 10^1000 is already far past any stock, and an
// unbounded exponent would let one value make the sum allocate without limit.
constexpr long kMaxExponent = 1000;

bool allDigits(std::string_view text) {
  // Empty text is refused, so "3/" and "1e" are unreadable. readDecimal, which allows one empty
  // side of the point, tests for that before it calls.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Takes off one sign at most; the second one in "--5" stays in the text and allDigits refuses it.
std::string_view stripSign(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return text;
}

// Built from the digits with leading zeros removed: a leading 0 would make Boost read octal.
cpp_int decimalInteger(std::string_view digits) {
  // For "000" the search gives npos, which min cuts down to the length, so nothing is left and the
  // result is 0.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  return digits.empty() ? cpp_int(0) : cpp_int(std::string(digits));
}

cpp_int powerOfTen(long exponent) {
  cpp_int result = 1;
  for (long i = 0; i < exponent; ++i) result *= 10;
  return result;
}

// "a/b" with a decimal integer on each side and a divisor other than zero.
std::optional<cpp_rational> readFraction(std::string_view text, size_t slash) {
  bool negative = false;
  // Only the numerator may carry a sign: "-3/4" is read as -0.75, while "3/-4" is unreadable.
  std::string_view numerator = stripSign(text.substr(0, slash), negative);
  std::string_view denominator = text.substr(slash + 1);
  if (!allDigits(numerator) || !allDigits(denominator)) return std::nullopt;
  cpp_int divisor = decimalInteger(denominator);
  if (divisor == 0) return std::nullopt;
  cpp_rational value(decimalInteger(numerator), divisor);
  return negative ? cpp_rational(-value) : value;
}

// Decimal notation with an optional fraction and an optional exponent: 12, -0.5, .5, 5., 1e3.
std::optional<cpp_rational> readDecimal(std::string_view text) {
  bool negative = false;
  text = stripSign(text, negative);
  long exponent = 0;
  if (size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    bool negativeExponent = false;
    std::string_view digits = stripSign(text.substr(e + 1), negativeExponent);
    if (!allDigits(digits)) return std::nullopt;
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    // Leading zeros are already gone, so "1e0005" passes. The length test keeps strtol clear of
    // overflow before the limit is applied.
    if (digits.size() > 4) return std::nullopt;
    exponent = digits.empty() ? 0 : std::strtol(std::string(digits).c_str(), nullptr, 10);
    if (exponent > kMaxExponent) return std::nullopt;
    if (negativeExponent) exponent = -exponent;
    text = text.substr(0, e);
  }
  std::string_view whole = text;
  std::string_view fraction;
  if (size_t point = text.find('.'); point != std::string_view::npos) {
    whole = text.substr(0, point);
    fraction = text.substr(point + 1);
  }
  // One side of the point may be empty, but not both: "." and a lone sign are unreadable.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if ((!whole.empty() && !allDigits(whole)) || (!fraction.empty() && !allDigits(fraction))) {
    return std::nullopt;
  }
  // The digits on both sides become one integer, and the point moves into the exponent: "1.50e1"
  // gives 150 with exponent 1 - 2 = -1, so 150/10 = 15.
  cpp_int mantissa = decimalInteger(std::string(whole).append(fraction));
  exponent -= static_cast<long>(fraction.size());
  cpp_rational value = exponent >= 0 ? cpp_rational(mantissa * powerOfTen(exponent))
                                     : cpp_rational(mantissa, powerOfTen(-exponent));
  return negative ? cpp_rational(-value) : value;
}

std::optional<cpp_rational> readRational(std::string_view text) {
  // A slash alone decides the form, so "1.5/2" goes to readFraction and is refused for its point.
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    return readFraction(text, slash);
  }
  return readDecimal(text);
}

// Fixed point with six decimals, the last rounded half away from zero, then trailing zeros
// and a bare point dropped.
std::string formatSixDecimals(const cpp_rational& value) {
  const cpp_int scale = 1000000;
  cpp_int numerator = boost::multiprecision::numerator(value) * scale;
  cpp_int denominator = boost::multiprecision::denominator(value);
  bool negative = numerator < 0;
  if (negative) numerator = -numerator;
  cpp_int quotient = numerator / denominator;
  cpp_int remainder = numerator % denominator;
  // Compares with one half without leaving integers: 1/2000000 scales to 1000000/2000000, quotient
  // 0 and remainder 1000000, which doubled reaches the denominator, giving 0.000001. The sign was
  // set aside, so negatives round away from zero too.
  if (remainder * 2 >= denominator) ++quotient;
  std::string whole = cpp_int(quotient / scale).str();
  std::string fraction = cpp_int(quotient % scale).str();
  // Restores the zeros the integer lost: 1050000 splits into 1 and 50000, padded to "050000",
  // which ends as 1.05.
  fraction.insert(0, 6 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string result = negative ? "-" : "";
  result += whole;
  if (!fraction.empty()) result.append(".").append(fraction);
  // A small negative such as -0.0000004 rounds to zero but keeps its sign until here.
  return result == "-0" ? "0" : result;
}

}  // namespace

std::optional<std::string> sumStock(const std::vector<api2::Stock>& stocks) {
  cpp_rational sum = 0;
  bool found = false;
  for (const api2::Stock& stock : stocks) {
    std::string_view value = text::trim(stock.available.text);
    // The quantity counts only when the available amount is blank; an unreadable available amount
    // skips the entry without trying the quantity.
    if (value.empty()) value = text::trim(stock.quantity.text);
    if (value.empty()) continue;
    std::optional<cpp_rational> number = readRational(value);
    if (!number) continue;
    sum += *number;
    found = true;
  }
  // Keeps "no readable amount" apart from a real total of "0".
  if (!found) return std::nullopt;
  return formatSixDecimals(sum);
}

}  // namespace scanlume::catalogdb
