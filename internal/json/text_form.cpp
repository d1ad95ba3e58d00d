/*
 * Renders a Value as plain text, with arrays as "[a b]" and objects as "map[k:v]", by recursion
 * through defaultText. presentText builds on it and reduces the ways of having no value to an
 * empty string.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "internal/json/json.h"
#include "internal/json/number_parse.h"
#include "internal/json/present_text.h"
#include "internal/text/trimmed.h"

namespace scanlume::json {

std::string defaultText(const Value& value, NumberForm numbers) {
  switch (value.kind()) {
    case Kind::null:
      return "<nil>";
    case Kind::boolean:
      return value.asBool() ? "true" : "false";
    case Kind::number:
      // A number too large for a double, such as 1e400, falls through to its exact text.
      if (numbers == NumberForm::float64) {
        if (auto d = detail::readDouble(value.numberText())) return formatPlain(*d);
      }
      return value.numberText();
    case Kind::string:
      return value.asString();
    case Kind::array: {
      std::string out = "[";
      for (const Value& item : value.asArray()) {
        if (out.size() > 1) out += ' ';
        out += defaultText(item, numbers);
      }
      return out + "]";
    }
    case Kind::object:
      break;
  }
  // Sorting pointers gives output ordered by key without copying members or disturbing the
  // object's own order.
  std::vector<const Member*> sorted;
  for (const Member& m : value.asObject()) sorted.push_back(&m);
  std::ranges::stable_sort(sorted, {}, &Member::key);
  std::string out = "map[";
  for (const Member* m : sorted) {
    if (out.size() > 4) out += ' ';
    out += m->key + ":" + defaultText(m->value, numbers);
  }
  return out + "]";
}

std::string defaultText(const Value* value, NumberForm numbers) {
  return value ? defaultText(*value, numbers) : "<nil>";
}

std::string presentText(const Value* value, NumberForm numbers) {
  // Trimming comes first, so a string such as " <nil> " also counts as no value.
  std::string text = text::trimmed(defaultText(value, numbers));
  return text == "<nil>" ? std::string() : text;
}

}  // namespace scanlume::json
