/*
 * Reads single values out of a JSON settings object without failing on the wrong kind. The integer
 * path prefers exact conversions and falls back to a clamped double, while text goes through
 * decimalInteger, which saturates too. Strings and list elements take their form from
 * runtimecfg::printedValue. The functions keep no state between calls.
 */
#include "cmd/connector/runtime/setting_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/runtimecfg/bundle_values.h"
#include "internal/text/text.h"

namespace scanlume::runtime {
namespace {

// Rebuilds arrays and objects by recursion, in the order their elements are read; a number that
// yields no double becomes a default json::Value instead of stopping the copy.
json::Value withDoubles(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::number: {
      auto d = value.toDouble();
      return d ? json::Value(*d) : json::Value();
    }
    case json::Kind::array: {
      json::Array items;
      items.reserve(value.asArray().size());
      for (const json::Value& item : value.asArray()) items.push_back(withDoubles(item));
      return json::Value(std::move(items));
    }
    case json::Kind::object: {
      json::Object object;
      object.reserve(value.asObject().size());
      for (const json::Member& m : value.asObject()) object.append(m.key, withDoubles(m.value));
      return json::Value(std::move(object));
    }
    default:
      return value;
  }
}

std::int64_t truncatedToLimits(double number) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(number)) return 0;
  // The limits are tested before the cast, because converting an out-of-range double to an integer
  // is undefined. 2^63 is already one past the largest int64, hence >=, while -2^63 fits exactly
  // and goes on to the cast.
  if (number >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (number < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(number));
}

}  // namespace

std::optional<std::int64_t> decimalInteger(std::string_view digits) {
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  // std::from_chars accepts a minus but no plus, so the sign is rebuilt: "+42" is parsed as "42",
  // and "+-5" was already refused by the digit check.
  std::string text = (negative ? "-" : "") + std::string(digits);
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return value;
}

std::optional<json::Object> cloneSettings(const json::Object* settings) {
  if (settings == nullptr) return std::nullopt;
  return withDoubles(json::Value(*settings)).asObject();
}

std::int64_t intSetting(const json::Value* value) {
  if (value == nullptr) return 0;
  if (value->isString()) return decimalInteger(text::trim(value->asString())).value_or(0);
  if (!value->isNumber()) return 0;
  // The exact integer is tried first, since a double cannot tell 2^53 from 2^53 + 1.
  if (auto exact = value->toInt64()) return *exact;
  if (auto number = value->toDouble()) return truncatedToLimits(*number);
  return 0;
}

std::string stringSetting(const json::Value* value) {
  if (value == nullptr || value->isNull()) return {};
  return std::string(text::trim(runtimecfg::printedValue(value)));
}

std::vector<std::string> stringList(const json::Value* value) {
  if (value == nullptr) return {};
  if (value->isString()) {
    if (text::trim(value->asString()).empty()) return {};
    return {value->asString()};
  }
  if (!value->isArray()) return {};
  std::vector<std::string> items;
  items.reserve(value->asArray().size());
  for (const json::Value& item : value->asArray()) items.push_back(runtimecfg::printedValue(&item));
  return items;
}

std::string_view withoutQuery(std::string_view url) {
  return url.substr(0, url.find('?'));
}

}  // namespace scanlume::runtime
