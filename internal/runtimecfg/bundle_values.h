#pragma once

// Readers of the bundle's source and settings maps. The maps hold numbers as a reader that
// decodes them into doubles would: 1000000 prints as 1e+06.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/json/json.h"

namespace scanlume::runtimecfg {

// A map value in its default text form; "<nil>" for an absent key or null.
std::string printedValue(const json::Value* value);

// The printed value, trimmed; the default for an absent key or null. An empty text stays empty.
std::string bundleString(const json::Object& map, std::string_view key, std::string_view fallback);
// A number's integer part (toward zero); other values printed and read as a base-10 integer.
std::int64_t bundleInt64(const json::Object& map, std::string_view key, std::int64_t fallback);
// The integer at the start of the printed value (leading blanks skipped) when it is above 0.
std::int64_t bundlePositiveInt(const json::Object& map, std::string_view key,
                               std::int64_t fallback);

}  // namespace scanlume::runtimecfg
