/*
 * Reads loosely typed JSON values as text or integers and gives the caller's fallback when a value
 * is absent or unusable. Except for true numbers in bundleInt64, values are printed first and then
 * read from that text, so "5432" and 5432 give the same port.
 */
#include "internal/runtimecfg/bundle_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "internal/text/text.h"

namespace scanlume::runtimecfg {
namespace {

// Optional sign and decimal digits, nothing else; nullopt when it does not fit.
std::optional<std::int64_t> leadingInteger(std::string_view digits, bool whole) {
  // std::from_chars accepts a minus but no plus, so the plus is removed here; "+-5" must not then
  // pass as -5.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // "12x" gives 12 when whole is false and nothing when it is true.
  if (error != std::errc() || (whole && end != digits.data() + digits.size())) return std::nullopt;
  return value;
}

std::optional<std::int64_t> truncated(double number) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Negated so that NaN, which fails both comparisons, is refused too; casting a double outside
  // the target range is undefined.
  if (!(number > -kLimit - 1 && number < kLimit)) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(number));
}

}  // namespace

std::string printedValue(const json::Value* value) {
  return json::defaultText(value, json::NumberForm::float64);
}

std::string bundleString(const json::Object& map, std::string_view key, std::string_view fallback) {
  const json::Value* value = map.find(key);
  if (value == nullptr) return std::string(fallback);
  std::string printed(text::trim(printedValue(value)));
  return printed == "<nil>" ? std::string(fallback) : printed;
}

std::int64_t bundleInt64(const json::Object& map, std::string_view key, std::int64_t fallback) {
  const json::Value* value = map.find(key);
  if (value == nullptr) return fallback;
  if (value->isNumber()) {
    // Tried first because a double cannot hold every large integer exactly.
    if (auto exact = value->toInt64()) return *exact;
    if (auto number = value->toDouble()) return truncated(*number).value_or(fallback);
    return fallback;
  }
  return leadingInteger(text::trim(printedValue(value)), true).value_or(fallback);
}

std::int64_t bundlePositiveInt(const json::Object& map, std::string_view key,
                               std::int64_t fallback) {
  const json::Value* value = map.find(key);
  if (value == nullptr) return fallback;
  std::string printed = printedValue(value);
  std::string_view rest(printed);
  while (!rest.empty() && text::isSpace(static_cast<unsigned char>(rest.front()))) {
    rest.remove_prefix(1);
  }
  auto number = leadingInteger(rest, false);
  // Zero and negative numbers count as unset.
  return number && *number > 0 ? *number : fallback;
}

}  // namespace scanlume::runtimecfg
