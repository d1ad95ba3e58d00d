/*
 * Judges a download URL by its scheme and host alone; text that does not parse as an absolute URI
 * is refused.
 */
#include "internal/httpserver/download_address.h"

#include <boost/url/parse.hpp>
#include <string>

#include "internal/httpserver/callers.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::httpserver {

bool isTrustedDownloadAddress(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(text::trim(url));
  if (!parsed) return false;
  const std::string scheme = text::toLowerAscii(parsed->scheme());
  const std::string host = parsed->host_address();
  // Tested before the scheme, so that an https address without a host is refused too.
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (text::equalsIgnoreAsciiCase(host, "localhost") || isLANAddress(host));
}

}  // namespace scanlume::httpserver
