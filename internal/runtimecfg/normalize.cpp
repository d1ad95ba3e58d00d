#include "internal/runtimecfg/normalize.h"

#include <algorithm>
#include <cstring>

#include "internal/text/text.h"

namespace scanlume::runtimecfg {
namespace {

// Editors that save UTF-16 without a mark still leave the high byte of every ASCII character
// zero; when at least 65 % of the units look like that, the text is taken as UTF-16.
// Counts at positions first, first + 2, ... that have a partner byte after them (an odd
// length's last byte is not counted).
bool mostlyZeroAt(std::string_view bytes, size_t first) {
  const size_t limit = first == 1 ? bytes.size() : bytes.size() - 1;
  size_t zeros = 0;
  for (size_t i = first; i < limit; i += 2) {
    if (bytes[i] == '\0') ++zeros;
  }
  return zeros * 100 >= (bytes.size() / 2) * 65;
}

std::string dropZeroBytesAndTrim(std::string text) {
  if (text.find('\0') == std::string::npos) return text;
  std::erase(text, '\0');
  return std::string(text::trim(text));
}

}  // namespace

std::string decodeUTF16(std::string_view bytes, ByteOrder order) {
  bytes = bytes.substr(0, bytes.size() & ~size_t{1});
  return order == ByteOrder::kLittleEndian ? text::utf16LeToUtf8(bytes)
                                           : text::utf16BeToUtf8(bytes);
}

std::string normalizeConfigBytes(std::string_view raw) {
  std::string_view bytes = text::trim(raw);
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) bytes = text::trim(bytes.substr(3));

  auto decoded = [](std::string_view units, ByteOrder order) {
    return dropZeroBytesAndTrim(std::string(text::trim(decodeUTF16(units, order))));
  };
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) {
    return decoded(bytes.substr(2), ByteOrder::kLittleEndian);
  }
  if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) {
    return decoded(bytes.substr(2), ByteOrder::kBigEndian);
  }
  if (bytes.size() >= 8) {
    if (mostlyZeroAt(bytes, 1)) return decoded(bytes, ByteOrder::kLittleEndian);
    if (mostlyZeroAt(bytes, 0)) return decoded(bytes, ByteOrder::kBigEndian);
  }
  return dropZeroBytesAndTrim(std::string(bytes));
}

}  // namespace scanlume::runtimecfg
