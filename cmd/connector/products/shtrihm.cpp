/*
 * Reads a 1C reply body into a product, a miss or an error, and gives an outcome word and
 * diagnostics with it. parseShtrihMReply lends the reading's own fields to readContract, which
 * checks in order the JSON, the wrapper, the flags and the prices. The first check that fails ends
 * the reading, so the diagnostics keep what was seen up to that point. Flags and prices are never
 * converted from text.
 */
#include "cmd/connector/products/shtrihm.h"

#include <fmt/format.h>

#include "cmd/connector/products/source_text.h"
#include "internal/json/present_text.h"
#include "internal/text/text.h"

namespace scanlume::products {
namespace {

constexpr std::string_view kBadJSON = "некорректный JSON HTTP-сервиса 1С";
constexpr std::string_view kContract = "ошибка контракта HTTP-источника 1С: ";

// Takes a pointer so that the result of find() can go in unchecked; callers treat the text "<nil>"
// as no text.
std::string textOf(const json::Value* value) {
  return json::defaultText(value, json::NumberForm::exact);
}

const char* word(bool value) {
  return value ? "true" : "false";
}

// A member that the contract requires to be a boolean.
std::optional<bool> flag(const json::Object& reply, std::string_view key) {
  // Nullopt stands for absent or of another type, which callers must keep apart from false:
  // "found":"true" breaks the contract, "found":false is a plain miss.
  const json::Value* value = reply.find(key);
  if (value == nullptr || !value->isBool()) return std::nullopt;
  return value->asBool();
}

std::string badFlag(std::string_view key) {
  return fmt::format("{}поле {} отсутствует или имеет неверный тип", kContract, key);
}

std::string badNumber(std::string_view field, const json::Value& value) {
  return fmt::format("некорректная {}: тип={} значение={}", field, kindName(value),
                     clipText(textOf(&value), 120));
}

}  // namespace

std::optional<double> numberValue(const json::Value* value) {
  // The result can still be empty for a JSON number: 1e400 does not fit a double.
  if (value == nullptr || !value->isNumber()) return std::nullopt;
  return value->toDouble();
}

std::string_view kindName(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return "null";
    case json::Kind::boolean:
      return "boolean";
    case json::Kind::number:
      return "number";
    case json::Kind::string:
      return "string";
    case json::Kind::array:
      return "array";
    // Objects leave the switch for the return below it, so every path returns a word.
    case json::Kind::object:
      break;
  }
  return "object";
}

namespace {

// The reading itself; the outcome word and the diagnostics are filled on the way.
Found readContract(std::string_view body, std::string& outcome, ShtrihMDiagnostics& seen) {
  // Sets the outcome word together with the error, so the two cannot disagree.
  auto refuse = [&outcome](std::string_view word, std::string message) -> Found {
    outcome = word;
    return fail(std::move(message));
  };

  auto parsed = json::parse(body);
  if (!parsed) {
    // The second parse only picks the message. A complete object or null followed by more, as in
    // {"success":true} {"found":true}, is reported as trailing data; anything else is simply bad
    // JSON.
    auto first = json::parse(body, {.ignoreTrailingData = true});
    if (!first || !(first->isObject() || first->isNull())) {
      return refuse("source_error", std::string(kBadJSON));
    }
    return refuse("source_error", std::string(kBadJSON) + ": лишние данные");
  }
  if (parsed->isNull()) return refuse("source_error", "пустой JSON HTTP-сервиса 1С");
  if (!parsed->isObject()) return refuse("source_error", std::string(kBadJSON));

  const json::Object* reply = &parsed->asObject();
  // The first of these members that is an object replaces the whole reply, one level deep; flags
  // beside it are then not looked at. A wrapper name holding text or null is passed over.
  for (std::string_view wrapper : {"product", "data", "result"}) {
    if (const json::Value* inner = reply->find(wrapper); inner && inner->isObject()) {
      reply = &inner->asObject();
      break;
    }
  }

  // Read before the other flags, because a source that reports failure need not send them.
  const std::optional<bool> success = flag(*reply, "success");
  if (!success) return refuse("source_error", badFlag("success"));
  seen.success = word(*success);
  if (!*success) {
    std::string code = clipText(textOf(reply->find("error")), 120);
    // Without a code the message stands alone; without a message a fixed text takes its place.
    // "db_locked" with "  База   занята " gives "ошибка источника 1С (db_locked): База занята".
    if (code == "<nil>") code.clear();
    std::string message = clipText(textOf(reply->find("message")), 240);
    if (message.empty() || message == "<nil>") message = "HTTP-сервис Штрих-М вернул ошибку";
    seen.source_error = code;
    seen.source_message = message;
    return refuse("source_error", code.empty()
                                      ? fmt::format("ошибка источника 1С: {}", message)
                                      : fmt::format("ошибка источника 1С ({}): {}", code, message));
  }

  const std::optional<bool> found = flag(*reply, "found");
  if (!found) return refuse("source_error", badFlag("found"));
  seen.found = word(*found);
  // A miss is a successful result holding no product, not an error.
  if (!*found) {
    outcome = "not_found";
    return std::optional<Product>();
  }

  // Recorded before the price checks, so a refused price can still be logged with the name of its
  // item.
  const std::string name = json::presentText(reply->find("name"));
  seen.name = name;

  const std::optional<bool> priceFound = flag(*reply, "price_found");
  // From here on a bad flag counts as price_missing rather than source_error: the item itself was
  // found.
  if (!priceFound) return refuse("price_missing", badFlag("price_found"));
  seen.price_found = word(*priceFound);
  if (!*priceFound) return refuse("price_missing", "Цена не установлена");

  const json::Value* retail = reply->find("retail_price");
  if (retail == nullptr || retail->isNull()) {
    return refuse("price_missing", std::string(kContract) + "отсутствует retail_price");
  }
  seen.retail_price_present = true;
  seen.retail_price_type = kindName(*retail);
  seen.retail_price_value = clipText(textOf(retail), 120);
  const std::optional<double> retailPrice = numberValue(retail);
  // A price sent as text is refused even when it looks right: "89.90" gives invalid_price, with
  // its type and value in the message.
  if (!retailPrice) return refuse("invalid_price", badNumber("retail_price", *retail));

  json::Value secondPrice(nullptr);
  // An absent or mistyped flag compares unequal to true and means no second price, without an
  // error. Once it is true, a bad second_price refuses the whole product, even with a good retail
  // price.
  if (flag(*reply, "second_price_found") == true) {
    const json::Value* second = reply->find("second_price");
    if (second == nullptr || second->isNull()) {
      return refuse("invalid_price", std::string(kContract) +
                                         "second_price_found=true, но second_price отсутствует");
    }
    const std::optional<double> value = numberValue(second);
    if (!value) return refuse("invalid_price", badNumber("second_price", *second));
    secondPrice = json::Value(*value);
  }

  Product product;
  product.fields.reserve(6);
  // The fields are written out in this order. Stock is null whatever the reply says, so "stock":5
  // does not get through.
  product.fields.append("name", name);
  product.fields.append("unit", json::presentText(reply->find("unit")));
  product.fields.append("retail_price", json::Value(*retailPrice));
  product.fields.append("second_price", std::move(secondPrice));
  product.fields.append("stock", json::Value(nullptr));
  product.fields.append("photo_url", json::presentText(reply->find("photo_url")));
  outcome = "found";
  return product;
}

}  // namespace

ShtrihMReading parseShtrihMReply(std::string_view body) {
  ShtrihMReading reading;
  // The outcome and diagnostics are filled through references while the product is returned, so
  // they are valid after a failure too.
  reading.product = readContract(body, reading.outcome, reading.diagnostics);
  return reading;
}

}  // namespace scanlume::products
