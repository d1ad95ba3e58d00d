#pragma once

// Readers of the device settings object. Values of the wrong kind never fail: they read as 0,
// the empty text or an empty list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/json.h"

namespace scanlume::runtime {

// A deep copy in which every number is a double, as a reader that decodes numbers into
// doubles would hold it; an absent object gives an absent copy.
std::optional<json::Object> cloneSettings(const json::Object* settings);

// Base-10 text (trimmed; the nearest limit when out of range, else 0 when it does not parse)
// or a number truncated toward zero; anything else 0.
std::int64_t intSetting(const json::Value* value);
// The printed form, trimmed; the empty text for an absent value or null.
std::string stringSetting(const json::Value* value);
// A non-blank text as a one-item list (untrimmed), a list as the printed form of each
// element ("<nil>" for null); anything else an empty list.
std::vector<std::string> stringList(const json::Value* value);

// Optional sign and decimal digits, saturated at the 64-bit limits; nothing else parses.
std::optional<std::int64_t> decimalInteger(std::string_view digits);

// The text before the first "?".
std::string_view withoutQuery(std::string_view url);

}  // namespace scanlume::runtime
