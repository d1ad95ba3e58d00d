// The JSON reader on any bytes: it gives a value or an error, never more, and what it reads
// the writer writes back to the same value in every form.

#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "internal/json/json.h"

namespace {

using scanlume::fuzz::require;
namespace json = scanlume::json;

// Numbers' readings and the text forms walk the whole value.
void readEveryNumber(const json::Value& value) {
  if (value.isNumber()) {
    (void)value.toInt64();
    (void)value.toUint64();
    if (auto d = value.toDouble()) (void)json::formatPlain(*d);
  } else if (value.isArray()) {
    for (const json::Value& item : value.asArray()) readEveryNumber(item);
  } else if (value.isObject()) {
    for (const json::Member& member : value.asObject()) readEveryNumber(member.value);
  }
}

void writesBackTheSameValue(const json::Value& value) {
  for (const json::WriteOptions options :
       {json::WriteOptions{}, json::WriteOptions{.indent = true, .escapeHtml = false}}) {
    auto again = json::parse(json::write(value, options));
    require(again.has_value(), "written JSON parses");
    require(*again == value, "written JSON reads back to the same value");
  }
  json::Value sorted = value;
  json::sortKeys(sorted);
  auto sortedAgain = json::parse(json::write(value, {.sortKeys = true}));
  require(sortedAgain && *sortedAgain == sorted, "sorted writing matches sortKeys");
  if (auto canonical = json::canonicalJSON(value)) {
    require(json::parse(*canonical).has_value(), "canonical JSON parses");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = json::parse(text);
  auto lenient = json::parse(text, {.ignoreTrailingData = true});
  if (strict) {
    require(lenient && *lenient == *strict, "a strict reading is also the lenient one");
  }
  if (lenient) {
    readEveryNumber(*lenient);
    (void)json::defaultText(*lenient);
    (void)json::defaultText(*lenient, json::NumberForm::float64);
    writesBackTheSameValue(*lenient);
  }
  (void)json::parseNumber(text);
  return 0;
}
