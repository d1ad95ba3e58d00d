/*
 * Produces canonical JSON in two steps: generic rebuilds the value recursively with cleaned
 * strings, double numbers and sorted unique keys, then the ordinary writer prints it compactly.
 * The first number that does not fit a double ends the recursion, and its error is returned in
 * place of any text.
 */
#include <fmt/format.h>

#include <algorithm>

#include "internal/json/json.h"
#include "internal/json/number_parse.h"
#include "internal/json/utf8.h"

namespace scanlume::json {
namespace {

std::string validText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  detail::appendValidUtf8(out, text);
  return out;
}

// The value as a reader that takes numbers as doubles and objects as maps would hold it.
Result<Value> generic(const Value& value) {
  switch (value.kind()) {
    case Kind::null:
    case Kind::boolean:
      return value;
    case Kind::number: {
      // Going through a double drops the kept spelling: 12.50 comes out as 12.5 and 1E2 as 100.
      auto d = detail::readDouble(value.numberText());
      if (!d) return fail(fmt::format("json: number {} does not fit a double", value.numberText()));
      return Value(*d);
    }
    case Kind::string:
      return Value(validText(value.asString()));
    case Kind::array: {
      Array items;
      items.reserve(value.asArray().size());
      for (const Value& item : value.asArray()) {
        auto converted = generic(item);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      return Value(std::move(items));
    }
    case Kind::object:
      break;
  }
  std::vector<Member> members;
  members.reserve(value.asObject().size());
  for (const Member& m : value.asObject()) {
    auto converted = generic(m.value);
    if (!converted) return converted;
    members.push_back(Member{validText(m.key), std::move(*converted)});
  }
  // Sorting follows the cleaning of keys, which can change their order or make two equal. It must
  // be stable, since arrival order decides between equals.
  std::ranges::stable_sort(members, {}, &Member::key);
  // Of keys that are equal (perhaps only once invalid bytes were replaced) the last one wins.
  Object object;
  object.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // For k:1, k:2 the first is skipped because its successor has the same key, leaving k:2.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    object.append(std::move(members[i].key), std::move(members[i].value));
  }
  return Value(std::move(object));
}

}  // namespace

Result<std::string> canonicalJSON(const Value& value) {
  auto normal = generic(value);
  if (!normal) return std::unexpected(normal.error());
  // No sorting is asked of the writer, as generic has already ordered every object.
  return write(*normal, {.indent = false, .escapeHtml = false, .sortKeys = false});
}

}  // namespace scanlume::json
