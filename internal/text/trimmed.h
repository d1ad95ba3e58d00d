#pragma once

// Trimmed text as a string of its own, for texts kept past the one they were cut from.

#include <string>
#include <string_view>

namespace scanlume::text {

// text::trim's result copied.
std::string trimmed(std::string_view text);

}  // namespace scanlume::text
