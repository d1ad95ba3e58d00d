#pragma once

// Checks and clean-ups of texts that come from the caller.

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::wince {

// The remote-display host address, trimmed: 1 to 253 letters, digits, "_", ".", ":" or "-".
Result<std::string> checkCerHost(std::string_view text);

// A text fit for a local file name: forbidden characters and control characters (each run of
// them) become "_", dots and blanks leave both ends, "MK500" stands for nothing, and the
// result is at most 80 bytes, cut between characters.
std::string safeName(std::string_view text);

// A value bound for a line of the terminal's settings file must stay one line: CR, LF and NUL
// are refused with "invalid value for --<key>".
Result<void> checkOneLine(std::string_view key, std::string_view value);

}  // namespace scanlume::wince
