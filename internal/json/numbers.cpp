/*
 * Converts between doubles and decimal text. Both formatters settle zero and non-finite values
 * first, then let decompose split the number into digits and an exponent, and hand these to
 * plainNotation or exponentNotation. They differ in where they switch to an exponent, how wide it
 * is, and what they print for NaN and infinity. In the other direction readDouble relies on
 * from_chars and consults leadingExponent when the result is out of range.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/json/json.h"
#include "internal/json/number_parse.h"

namespace scanlume::json {
namespace {

// A finite non-zero double as its shortest round-trip decimal digits and the decimal exponent
// of the first digit: 1234.5 is {"12345", 3}.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Needs a finite, non-zero d. The longest output has a sign, 17 digits, a point and an exponent
// such as e-308, 24 characters, so the buffer suffices. For example -0.00125 is written as
// "-1.25e-03" and becomes negative, "125", -3.
Decimal decompose(double d) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view text(buffer, end - buffer);
  Decimal result;
  if (text.front() == '-') {
    result.negative = true;
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') result.digits += c;
  }
  std::string_view exponent = text.substr(e + 1);
  // from_chars accepts a minus but no plus; with the plus of "e+03" left in, the exponent would
  // stay 0.
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), result.exponent);
  return result;
}

// Three layouts by where the point falls: {"125", -3} gets two zeros after "0." and gives 0.00125;
// {"12", 3} is padded to 1200; {"12345", 3} is split after four digits into 1234.5.
std::string plainNotation(const Decimal& n) {
  std::string out = n.negative ? "-" : "";
  const int count = static_cast<int>(n.digits.size());
  if (n.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n.exponent - 1), '0');
    out += n.digits;
    return out;
  }
  if (count <= n.exponent + 1) {
    out += n.digits;
    out.append(static_cast<std::size_t>(n.exponent + 1 - count), '0');
    return out;
  }
  out.append(n.digits, 0, static_cast<std::size_t>(n.exponent + 1));
  out += '.';
  out.append(n.digits, static_cast<std::size_t>(n.exponent + 1));
  return out;
}

std::string exponentNotation(const Decimal& n, int minExponentDigits) {
  std::string out = n.negative ? "-" : "";
  out += n.digits[0];
  if (n.digits.size() > 1) {
    out += '.';
    out.append(n.digits, 1);
  }
  out += n.exponent < 0 ? "e-" : "e+";
  std::string exponent = std::to_string(std::abs(n.exponent));
  // With a minimum of 2, exponent 7 is written as e+07; a longer exponent is never cut.
  if (static_cast<int>(exponent.size()) < minExponentDigits) {
    out.append(static_cast<std::size_t>(minExponentDigits) - exponent.size(), '0');
  }
  return out + exponent;
}

}  // namespace

std::string formatDouble(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  const double magnitude = std::fabs(d);
  Decimal n = decompose(d);
  // So 1e20 is written out as 1 and twenty zeros, while 1e21 becomes "1e+21".
  if (magnitude < 1e-6 || magnitude >= 1e21) return exponentNotation(n, 1);
  return plainNotation(n);
}

std::string formatPlain(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  Decimal n = decompose(d);
  // 123456 has exponent 5 and stays plain; 1000000 has exponent 6 and becomes "1e+06".
  if (n.exponent < -4 || n.exponent >= 6) return exponentNotation(n, 2);
  return plainNotation(n);
}

namespace detail {

namespace {

// The decimal exponent of the first significant digit of a JSON number's text, so that a
// reading that is out of range can tell a tiny magnitude from a huge one.
long leadingExponent(std::string_view text) {
  long exponent = 0;
  std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    for (char c : digits) {
      // Capping at every digit keeps the product far inside a 64-bit long, however many digits the
      // exponent has.
      exponent = std::min(exponent * 10 + (c - '0'), 1L << 40);
    }
    if (negative) exponent = -exponent;
    text = text.substr(0, e);
  }
  std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  if (!whole.empty() && whole.front() == '-') whole.remove_prefix(1);
  // Leading zeros do not count. "123.4e-400" gives -400 + 3 - 1 = -398; "0.0012e5" has its first
  // significant digit at index 2 of the fraction and gives 5 - 2 - 1 = 2.
  std::size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos)
    return exponent + static_cast<long>(whole.size() - first) - 1;
  if (point == std::string_view::npos) return exponent;
  std::string_view fraction = text.substr(point + 1);
  first = fraction.find_first_not_of('0');
  if (first == std::string_view::npos) return exponent;
  return exponent - static_cast<long>(first) - 1;
}

}  // namespace

// Expects text in JSON number form, since from_chars also takes words such as "inf". It reports
// 1e-400 and 1e400 with the same error and leaves d alone, so the sign of the leading exponent
// decides: the first gives zero, the second nothing.
std::optional<double> readDouble(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return d;
  if (ec == std::errc::result_out_of_range && leadingExponent(text) < 0) {
    return text.starts_with('-') ? -0.0 : 0.0;
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace scanlume::json
