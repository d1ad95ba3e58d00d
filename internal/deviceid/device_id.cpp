/*
 * Matches two terminal ids that are equal or differ only by a dashed prefix, whichever of them
 * carries it.
 */
#include "internal/deviceid/device_id.h"

#include <string>

#include "internal/text/text.h"

namespace scanlume::deviceid {

namespace {

// a ends with "-" followed by b.
bool endsWithDashed(std::string_view a, std::string_view b) {
  // The strict size check comes first so the index cannot wrap below zero: "cc600-agent-8f1c2a"
  // against "8f1c2a" looks at 18 - 6 - 1 = 11, the last dash.
  return a.size() > b.size() && a.ends_with(b) && a[a.size() - b.size() - 1] == '-';
}

}  // namespace

bool idsMatch(std::string_view a, std::string_view b) {
  // Two empty ids would otherwise compare equal.
  if (a.empty() || b.empty()) return false;
  return a == b || endsWithDashed(a, b) || endsWithDashed(b, a);
}

bool deviceIDMatches(std::string_view a, std::string_view b) {
  return idsMatch(text::toLower(text::trim(a)), text::toLower(text::trim(b)));
}

}  // namespace scanlume::deviceid
