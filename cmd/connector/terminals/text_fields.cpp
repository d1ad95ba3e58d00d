/*
 * Trims, measures and filters terminal texts by their bytes; no state is shared, so call order is
 * free.
 */
#include "cmd/connector/terminals/text_fields.h"

#include "internal/text/text.h"

namespace scanlume::terminals {

std::string firstNonEmpty(std::string_view a, std::string_view b) {
  const std::string_view trimmed = text::trim(a);
  return std::string(trimmed.empty() ? b : trimmed);
}

std::optional<std::string> oversizedField(std::initializer_list<FieldCap> fields) {
  for (const FieldCap& cap : fields) {
    if (cap.value.size() > cap.maxBytes) return std::string(cap.field) + "_too_long";
  }
  return std::nullopt;
}

std::string cleanField(std::string_view value, std::size_t limit) {
  std::string cleaned;
  for (const char c : text::trim(value)) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes of non-ASCII UTF-8 letters would be negative where char is
    // signed and be dropped as control characters.
    if (byte < 0x20 || byte == 0x7f) continue;
    cleaned.push_back(c);
  }
  if (cleaned.size() > limit) cleaned.resize(limit);
  return cleaned;
}

}  // namespace scanlume::terminals
