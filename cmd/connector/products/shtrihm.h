#pragma once

// The strict reply contract of the Shtrih-M 1C configurations ("shtrihm52", "shtrihm_http"):
// flags that must be booleans, prices that must be numbers, and a source error of its own.

#include <optional>
#include <string>
#include <string_view>

#include "cmd/connector/products/product.h"
#include "internal/json/json.h"

namespace scanlume::products {

// What a reading saw, for its log line.
struct ShtrihMDiagnostics {
  std::string success = "missing";
  std::string found = "missing";
  std::string price_found = "missing";
  std::string name;
  bool retail_price_present = false;
  std::string retail_price_type = "missing";
  std::string retail_price_value;
  std::string source_error;
  std::string source_message;
};

struct ShtrihMReading {
  Found product;
  // "found", "not_found", "price_missing", "invalid_price" or "source_error".
  std::string outcome;
  ShtrihMDiagnostics diagnostics;
};

ShtrihMReading parseShtrihMReply(std::string_view body);

// A JSON number that reads as a finite double; nothing else counts, not even a text that looks
// like one.
std::optional<double> numberValue(const json::Value* value);

// The word for a value's JSON kind in messages: "string", "number", "boolean", "object",
// "array" or "null".
std::string_view kindName(const json::Value& value);

}  // namespace scanlume::products
