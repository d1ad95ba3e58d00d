/*
 * Keeps header fields in one list in order of arrival and looks them up by a linear scan that
 * ignores ASCII case. Repeated names stay separate fields, which get and find answer with the
 * first and values with all.
 */
#include "internal/httpheaders/headers.h"

#include <algorithm>

#include "internal/text/ascii.h"

namespace scanlume::httpheaders {

using text::equalsIgnoreAsciiCase;

std::string_view trimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // The last position exists because first was found: " a b " has first 1 and last 3, so 3
  // characters remain.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string Headers::get(std::string_view name) const {
  const std::string* value = find(name);
  return value ? *value : std::string();
}

// The pointer leads into fields_, so a later set, add or remove can leave it dangling.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (equalsIgnoreAsciiCase(key, name)) out.push_back(value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  // Removing first means the replaced field moves to the end of the list.
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_,
                [&](const Field& field) { return equalsIgnoreAsciiCase(field.first, name); });
}

}  // namespace scanlume::httpheaders
