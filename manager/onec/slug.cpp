/*
 * Lower-cases and trims the text, then filters it byte by byte; the ends are stripped last because
 * dropping characters can leave punctuation at an edge.
 */
#include "manager/onec/slug.h"

#include "internal/text/text.h"

namespace scanlume::manager::onec {

std::string slugName(std::string_view text) {
  std::string slug;
  for (char c : text::toLower(text::trim(text))) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      slug += c;
    }
  }
  const std::size_t first = slug.find_first_not_of("._- ");
  // Empty input and input like "--" both end here.
  if (first == std::string::npos) return "";
  return slug.substr(first, slug.find_last_not_of("._- ") - first + 1);
}

}  // namespace scanlume::manager::onec
