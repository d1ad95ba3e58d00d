/*
 * Takes an address apart from the outside in: fragment, query, scheme, then authority, and what
 * remains is the path. SourceURL::text joins the parts again and escapes bytes in the path alone;
 * the other parts are written as they were stored. The barcode functions work on plain strings,
 * before the barcode is part of an address.
 */
#include "cmd/connector/products/source_url.h"

#include "internal/text/text.h"
#include "internal/url/form.h"

namespace scanlume::products {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The sub-delims of RFC 3986, which may stand unescaped in a host or a path.
bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validHost(std::string_view host) {
  std::string_view port;
  // The last colon starts the port unless a "]" follows it, which means that it lies inside an
  // IPv6 address: "[::1]" has no port, "[::1]:81" has port 81.
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // An empty port passes, since "host:" leaves no character to check.
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  // Bytes from 0x80 up are let through, so a host name may be written in UTF-8.
  for (char c : host) {
    const bool allowed = url::isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' ||
                         c == ']' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
    if (!allowed) return false;
  }
  return url::hasValidEscapes(host);
}

}  // namespace

std::optional<SourceURL> parseSourceURL(std::string_view url) {
  // Runs before the split, so it also covers the query and the fragment, which get no further
  // check.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  SourceURL parsed;
  // The fragment is cut first because a "?" behind "#" belongs to it: "a#b?c" has no query.
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parsed.hasFragment = true;
    parsed.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    parsed.rawQuery = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }

  // A colon marks a scheme only before the first slash, so "/p:1" is a plain path. Without any
  // slash each colon counts: "localhost:81" reads as scheme "localhost" and path "81".
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon < url.find('/')) {
    const std::string_view scheme = url.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parsed.scheme = std::string(scheme);
    url.remove_prefix(colon + 1);
  }

  if (url.starts_with("//")) {
    url.remove_prefix(2);
    // Without a slash the whole rest is the authority and the path is empty.
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    // The last "@" divides, so a password may contain one: "u:p@w@host" gives user information
    // "u:p@w" and host "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parsed.hasUserInfo = true;
      parsed.userInfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
    parsed.hasAuthority = true;
    parsed.host = std::string(authority);
  }
  if (!url::hasValidEscapes(url)) return std::nullopt;
  parsed.path = std::string(url);
  return parsed;
}

std::string SourceURL::text(Form form) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (hasUserInfo && form == kWithUserInfo) out += userInfo + "@";
    out += host;
  }
  // "%" is copied as it is because parsing has checked the path's escapes; escaping it again would
  // turn "%2F" into "%252F".
  for (char c : path) {
    if (url::isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%') {
      out += c;
    } else {
      url::appendEscapedByte(out, c);
    }
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::string escapeDotSegment(std::string escaped) {
  if (escaped != "." && escaped != "..") return escaped;
  return escaped.size() == 1 ? "%2E" : "%2E%2E";
}

std::string escapeRawBarcode(std::string_view barcode) {
  std::string out;
  out.reserve(barcode.size());
  while (!barcode.empty()) {
    const auto [rune, size] = text::decodeRune(barcode);
    const std::string_view bytes = barcode.substr(0, size);
    barcode.remove_prefix(size);
    // "%" is in the set so that a barcode containing "%2F" becomes "%252F" and decodes to those
    // three characters, not to a slash.
    const bool shapesURL =
        size == 1 && std::string_view("/\\?#%&").find(bytes[0]) != std::string_view::npos;
    // The test uses the decoded character, because the controls from 0x80 to 0x9F take two bytes
    // in UTF-8.
    const bool control = rune < 0x20 || (rune >= 0x7F && rune < 0xA0);
    if (shapesURL || control || text::isSpace(rune)) {
      for (char c : bytes) url::appendEscapedByte(out, c);
    } else {
      out.append(bytes);
    }
  }
  // Dots pass the loop unescaped, so the whole result is checked for "." and ".." at the end.
  return escapeDotSegment(std::move(out));
}

}  // namespace scanlume::products
