#pragma once

// Small text rules shared by the terminal routes.

#include <cstddef>
#include <string>
#include <string_view>

namespace scanlume::terminals {

// `a` trimmed when it is not blank, otherwise `b` unchanged.
std::string firstNonEmpty(std::string_view a, std::string_view b);

// A text a terminal sent, made safe for one log line or record: trimmed, every character below
// U+0020 and U+007F removed, then cut to `limit` bytes (even inside a character).
std::string cleanField(std::string_view value, std::size_t limit);

}  // namespace scanlume::terminals
