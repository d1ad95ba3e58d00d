#pragma once

// The address of the 1C product method: a URL split into its parts as a lenient parser reads
// it, and the escaping of the scanned barcode into it.

#include <optional>
#include <string>
#include <string_view>

namespace scanlume::products {

struct SourceURL {
  std::string scheme;  // "" for a relative reference
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string userInfo;
  std::string host;  // with the port, as written
  std::string path;
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  enum Form { kWithUserInfo, kWithoutUserInfo };
  // The URL again; path bytes that may not stand in a URL are %XX-escaped, and "?" appears
  // only before a non-empty query.
  [[nodiscard]] std::string text(Form form) const;
};

// Refuses control characters, a broken scheme, a host with characters no host has, a port
// that is not a number, and "%" escapes in the path that are not two hexadecimal digits.
std::optional<SourceURL> parseSourceURL(std::string_view url);

// The barcode as it stands, except for what would change the URL's meaning or its shape:
// "/", "\", "?", "#", "%", "&", white space and control characters are %XX-escaped, and so
// is a barcode of one or two dots (a path segment that HTTP clients resolve away).
std::string escapeRawBarcode(std::string_view barcode);

// An escaped barcode that is "." or ".." with its dots as "%2E".
std::string escapeDotSegment(std::string escaped);

}  // namespace scanlume::products
