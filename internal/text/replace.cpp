/*
 * Replaces in place, resuming each search just past the inserted text.
 */
#include "internal/text/replace.h"

namespace scanlume::text {

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty text matches everywhere, so the loop would never end.
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace scanlume::text
