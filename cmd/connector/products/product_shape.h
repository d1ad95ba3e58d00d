#pragma once

// Turning what a live source answered (a JSON object, key=value lines or a database row, under
// whatever names the store's configuration uses) into a product, or into a miss. These readings
// never fail: what they cannot understand becomes empty texts and zero numbers.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/connector/products/product.h"
#include "internal/json/json.h"

namespace scanlume::products {

// Column or key name to text, as a database row or key=value lines give it.
using TextRow = std::map<std::string, std::string, std::less<>>;

// The text as a finite 64-bit float: an optional sign and a decimal number ("89.9", ".5",
// "+5", "1e3"); infinities, NaN, out-of-range values and anything else give nothing.
std::optional<double> readFloat(std::string_view text);

// The six product keys from the source's keys through the alias table (English and 1C's
// Russian names, matched ignoring case; an empty text passes to the next name, null ends the
// search): texts trimmed, numbers read as floats with "," as the decimal point, an unreadable
// number passed on as it came, absent numbers 0.
Product shapeProduct(const json::Object& source);

// shapeProduct of the row with its keys lower-cased.
Product normalizeProductRow(const TextRow& row);

// A JSON value that says no: "false", "0" or "no" in any case, as a word, number or text.
// Absent and null do not.
bool isExplicitFalse(const json::Value* value);

// The reply of the 1C product method outside the Shtrih-M contract: a JSON object (its
// "product" object when it has one) unless "ok" or "found" says no, else key=value lines
// unless "found" begins with "0".
std::optional<Product> parsePlainReply(std::string_view body);

}  // namespace scanlume::products
