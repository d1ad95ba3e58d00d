/*
 * Turns a reply body or a database row into a product whose fields come from one alias table.
 * parsePlainReply decides whether the body is JSON or key=value lines and whether it is a miss.
 * Lines go on through normalizeProductRow, and both ways meet in shapeProduct, which walks the
 * table, has findAlias pick a source value for each key and shapes it as text or as a number.
 * Nothing is kept between calls.
 */
#include "cmd/connector/products/product_shape.h"

#include <array>
#include <charconv>
#include <cmath>

#include "internal/json/present_text.h"
#include "internal/text/text.h"

namespace scanlume::products {
namespace {

struct Alias {
  std::string_view key;
  std::array<std::string_view, 3> names;  // in the order they are tried; "" ends the list
  bool number;
};

// The order of the rows is the order of the product's fields, so moving one changes the written
// JSON.
constexpr std::array<Alias, 6> kAliases{{
    {"name", {"name", "product_name", "Наименование"}, false},
    {"unit", {"unit", "Единица", "unit_name"}, false},
    {"retail_price", {"retail_price", "price", "Цена"}, true},
    {"second_price", {"second_price", "purchase_price", "ЗакупочнаяЦена"}, true},
    {"stock", {"stock", "quantity", "Остаток"}, true},
    {"photo_url", {"photo_url", "image_url", ""}, false},
}};

std::string textOf(const json::Value& value) {
  return json::defaultText(value, json::NumberForm::float64);
}

// A name's place in the alias list outranks a member's place in the source: with both "Цена" and
// "price" filled in, "price" is taken even if it comes later. The result points into source and
// must not outlive it.
const json::Value* findAlias(const json::Object& source, const Alias& alias) {
  for (std::string_view name : alias.names) {
    if (name.empty()) break;
    const std::string wanted = text::toLower(name);
    for (const json::Member& member : source) {
      if (text::toLower(member.key) != wanted) continue;
      // An empty text says nothing, so a later key or name may; null is an answer.
      if (!textOf(member.value).empty()) return &member.value;
    }
  }
  return nullptr;
}

json::Value shapeText(const json::Value* value) {
  return json::Value(json::presentText(value, json::NumberForm::float64));
}

// "89,90" becomes "89.90" and reads as 89.9. "1,234.5" becomes "1.234.5", which is no number, so
// the original value is returned with its comma.
json::Value shapeNumber(const json::Value* value) {
  if (value == nullptr || value->isNull()) return json::Value(0.0);
  std::string shown = textOf(*value);
  for (char& c : shown) {
    if (c == ',') c = '.';
  }
  if (auto d = readFloat(shown)) return json::Value(*d);
  return *value;
}

}  // namespace

std::optional<double> readFloat(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  // The sign is taken off by hand because from_chars does not accept a leading "+".
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars would take a second sign, "inf" and "nan"; only plain decimals count here.
  if (digits.empty() ||
      !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.')) {
    return std::nullopt;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // The number has to use up the whole text, so "12abc" gives nothing although its first two
  // characters would read.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

Product shapeProduct(const json::Object& source) {
  Product product;
  product.fields.reserve(kAliases.size());
  for (const Alias& alias : kAliases) {
    const json::Value* value = findAlias(source, alias);
    product.fields.append(std::string(alias.key),
                          alias.number ? shapeNumber(value) : shapeText(value));
  }
  return product;
}

Product normalizeProductRow(const TextRow& row) {
  json::Object source;
  source.reserve(row.size());
  for (const auto& [key, value] : row) source.set(text::toLower(key), json::Value(value));
  return shapeProduct(source);
}

bool isExplicitFalse(const json::Value* value) {
  if (value == nullptr || value->isNull()) return false;
  const std::string word = text::toLower(textOf(*value));
  return word == "false" || word == "0" || word == "no";
}

std::optional<Product> parsePlainReply(std::string_view body) {
  if (auto parsed = json::parse(body); parsed && parsed->isObject()) {
    const json::Object* object = &parsed->asObject();
    if (const json::Value* inner = object->find("product"); inner && inner->isObject()) {
      // From here on the outer object no longer counts: an "ok" of false beside "product" is
      // ignored, and only the inner object can say no.
      object = &inner->asObject();
    }
    if (isExplicitFalse(object->find("ok")) || isExplicitFalse(object->find("found"))) {
      return std::nullopt;
    }
    return shapeProduct(*object);
  }

  TextRow lines;
  std::string_view rest = text::trim(body);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may have no newline. Without the check, npos + 1 would wrap to 0 and the same
    // line would be read again without end.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // Only the first "=" splits, so a value may hold more of them. Trimming also drops the "\r" of
    // a CRLF ending, and a repeated key overwrites the earlier line.
    lines[text::toLower(text::trim(line.substr(0, equals)))] =
        std::string(text::trim(line.substr(equals + 1)));
  }
  if (auto found = lines.find("found"); found != lines.end() && found->second.starts_with('0')) {
    return std::nullopt;
  }
  return normalizeProductRow(lines);
}

}  // namespace scanlume::products
