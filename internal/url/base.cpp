/*
 * Trims blanks first, so a slash hidden behind trailing blanks is stripped as well.
 */
#include "internal/url/base.h"

#include "internal/text/text.h"

namespace scanlume::url {

std::string withoutTrailingSlashes(std::string_view address) {
  address = text::trim(address);
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

}  // namespace scanlume::url
