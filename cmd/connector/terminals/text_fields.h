#pragma once

// Small text rules shared by the terminal routes.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace scanlume::terminals {

// The longest texts a terminal may send about itself, in bytes. Real terminals stay far below;
// without a cap one request could grow devices.json, and every reply that carries the record,
// by megabytes.
inline constexpr std::size_t kMaxIDBytes = 128;    // device and hardware ids
inline constexpr std::size_t kMaxNameBytes = 128;  // display names (64 Cyrillic letters)
inline constexpr std::size_t kMaxCodeBytes = 128;  // device and bootstrap codes
inline constexpr std::size_t kMaxShortBytes = 64;  // kinds, versions, addresses

struct FieldCap {
  std::string_view field;  // the JSON key
  std::string_view value;
  std::size_t maxBytes;
};

// "<field>_too_long" for the first field whose value is longer than its cap.
std::optional<std::string> oversizedField(std::initializer_list<FieldCap> fields);

// `a` trimmed when it is not blank, otherwise `b` unchanged.
std::string firstNonEmpty(std::string_view a, std::string_view b);

// A text a terminal sent, made safe for one log line or record: trimmed, every character below
// U+0020 and U+007F removed, then cut to `limit` bytes (even inside a character).
std::string cleanField(std::string_view value, std::size_t limit);

}  // namespace scanlume::terminals
