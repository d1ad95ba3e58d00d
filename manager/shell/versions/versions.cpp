/*
 * Compares version texts by the numbers in them and reads numbers out of JSON values.
 * versionAtLeast() first tests for equal texts, then has parseVersion() turn both sides into lists
 * and compares these position by position.
 */
#include "manager/shell/versions/versions.h"

#include <algorithm>
#include <charconv>

#include "internal/json/json.h"
#include "internal/text/text.h"

namespace scanlume::manager {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal number at the start of the text, 0 when there is none.
double leadingNumber(std::string_view text) {
  text = text::trim(text);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range number gives 0 as well, while text after the number is ignored.
  return error == std::errc() ? value : 0;
}

}  // namespace

bool sameVersion(std::string_view a, std::string_view b) {
  return text::toLower(text::trim(a)) == text::toLower(text::trim(b));
}

std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text) {
  const std::string lowered = text::toLower(text::trim(text));
  std::string_view rest = lowered;
  // The text is already in lower case, so this covers "V" too; just one is dropped, so "vv1" is
  // refused below.
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (rest.empty() || !isDigit(rest.front())) return std::nullopt;
  std::vector<std::int64_t> numbers;
  while (!rest.empty()) {
    const auto length = static_cast<std::size_t>(
        std::find_if_not(rest.begin(), rest.end(), isDigit) - rest.begin());
    // Separators and letters are skipped one at a time, so "10_b7" gives 10 and 7.
    if (length == 0) {
      rest.remove_prefix(1);
      continue;
    }
    std::int64_t number = 0;
    if (std::from_chars(rest.data(), rest.data() + length, number).ec != std::errc()) {
      return std::nullopt;
    }
    numbers.push_back(number);
    rest.remove_prefix(length);
  }
  return numbers;
}

bool versionAtLeast(std::string_view a, std::string_view b) {
  // Equal texts count even when neither parses, such as "beta" against "beta".
  if (sameVersion(a, b)) return true;
  const auto left = parseVersion(a);
  const auto right = parseVersion(b);
  if (!left || !right) return false;
  const std::size_t positions = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < positions; ++i) {
    const std::int64_t x = i < left->size() ? (*left)[i] : 0;
    const std::int64_t y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x > y;
  }
  return true;
}

double toFloat(const json::Value& value) {
  if (value.isNumber()) return value.toDouble().value_or(0);
  return leadingNumber(json::defaultText(value));
}

}  // namespace scanlume::manager
