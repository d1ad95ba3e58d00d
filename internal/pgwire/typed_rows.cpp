// Rows whose values keep the meaning of their column types, for callers that pass them on as
// JSON.

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>

#include "internal/pgwire/body_reader.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::pgwire {
namespace {

enum TypeId : uint32_t {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kFloat4 = 700,
  kFloat8 = 701,
};

// Takes the text only when the number fills it to its last character: "12" gives 12, while "12 ",
// "+12" and an empty text give none, as does a number too large for T.
template <class T>
std::optional<T> readWhole(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

// None for an odd length or a non-hex character; an empty text is a valid empty value.
std::optional<std::string> lowerHex(std::string_view text) {
  if (text.size() % 2 != 0) return {};
  std::string hex;
  hex.reserve(text.size());
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

}  // namespace

// Text that does not parse as its column's type is passed on unchanged, so the value is not lost.
json::Value typedValue(uint32_t typeId, std::string_view text) {
  switch (typeId) {
    case kBool:
      return text == "t" || text == "true" || text == "1";
    case kBytea: {
      std::string_view digits = text;
      // The prefix is optional: "\xDEAD" and "DEAD" both give the hex "dead".
      if (digits.starts_with("\\x")) digits.remove_prefix(2);
      if (std::optional<std::string> hex = lowerHex(digits)) {
        return json::Value::object({{"__type", "bytea"}, {"hex", std::move(*hex)}});
      }
      return text;
    }
    case kInt8:
    case kInt2:
    case kInt4:
      if (std::optional<int64_t> n = readWhole<int64_t>(text)) return *n;
      return text;
    case kFloat4:
    case kFloat8:
      // from_chars also reads "NaN" and "Infinity", which JSON numbers cannot express, so they
      // stay text.
      if (std::optional<double> d = readWhole<double>(text); d && std::isfinite(*d)) return *d;
      return text;
    default:
      return text;
  }
}

json::Object decodeTypedRow(const std::vector<std::string>& names,
                            const std::vector<uint32_t>& types, std::string_view body) {
  json::Object row;
  if (body.size() <= 1) return row;
  BodyReader reader(body);
  std::optional<int> count = reader.uint16();
  for (size_t i = 0; count && i < static_cast<size_t>(*count); ++i) {
    std::optional<int32_t> length = reader.int32();
    if (!length) break;
    // A third column without a name becomes "col_2".
    std::string key = i < names.size() ? names[i] : fmt::format("col_{}", i);
    // A negative length means null and no value bytes follow, so the next read is the next
    // column's length.
    if (*length < 0) {
      row.set(std::move(key), nullptr);
      continue;
    }
    std::optional<std::string_view> text = reader.bytes(static_cast<size_t>(*length));
    if (!text) {
      // The body ends inside this value: the column is kept as empty text and later ones are
      // absent from the row.
      row.set(std::move(key), "");
      break;
    }
    row.set(std::move(key), typedValue(i < types.size() ? types[i] : 0, *text));
  }
  return row;
}

}  // namespace scanlume::pgwire
