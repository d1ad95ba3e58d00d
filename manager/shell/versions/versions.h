#pragma once

// How the desktop manager compares versions (installed apps against the component catalog, the
// Agent's minimum, the MK500 programs, its own updates) and reads numbers out of decoded JSON.
// None of these keeps state or fails.
//
//   versionAtLeast("v3.10", "3.9");   // true: 10 > 9, position by position
//   versionAtLeast("3.1-beta", "3.1") // true: the same numbers

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/json/value.h"

namespace scanlume::manager {

// The two texts, trimmed, are equal without regard to letter case.
bool sameVersion(std::string_view a, std::string_view b);

// The runs of digits of a version ("v" and blanks around it dropped; it must begin with a
// digit); none when it does not or a run does not fit a signed 64-bit integer.
std::optional<std::vector<std::int64_t>> parseVersion(std::string_view text);

// a is at least b: the same version, or the first differing number (a missing one counting as
// 0) is greater in a. A text that is no version is never at least another.
bool versionAtLeast(std::string_view a, std::string_view b);

// A number as a double; any other value's plain text read from its start ("12.5" gives 12.5);
// 0 when nothing reads.
double toFloat(const json::Value& value);

}  // namespace scanlume::manager
