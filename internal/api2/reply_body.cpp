#include "internal/api2/reply_body.h"

#include <algorithm>
#include <string_view>

#include "internal/text/text.h"

namespace scanlume::api2 {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Bytes of leading white space.
size_t leadingSpace(std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  return trimmed.empty() ? body.size() : static_cast<size_t>(trimmed.data() - body.data());
}

}  // namespace

Result<std::string> decodeBody(std::string body) {
  // Leading white space only at first: the end of a UTF-16 body is cut in code units, never in
  // bytes, or a big-endian body ending in a line feed (00 0A) would lose half of its last unit.
  size_t start = leadingSpace(body);
  if (std::string_view(body).substr(start).starts_with(kUtf8Mark)) {
    start += kUtf8Mark.size();
    start += leadingSpace(std::string_view(body).substr(start));
  }
  const std::string_view rest = std::string_view(body).substr(start);
  const bool littleEndian = rest.starts_with(kUtf16LeMark);
  if (littleEndian || rest.starts_with(kUtf16BeMark)) {
    const std::string_view units = rest.substr(kUtf16LeMark.size());
    if (units.size() % 2 != 0) return fail("odd UTF-16 byte length");
    body = littleEndian ? text::utf16LeToUtf8(units) : text::utf16BeToUtf8(units);
    start = 0;
  }
  const std::string_view trimmed = text::trim(std::string_view(body).substr(start));
  const size_t from = static_cast<size_t>(trimmed.data() - body.data());
  body.resize(from + trimmed.size());
  body.erase(0, from);
  std::erase(body, '\0');
  return body;
}

}  // namespace scanlume::api2
