#include "internal/api2/source_url.h"

#include <algorithm>
#include <optional>

#include "internal/text/ascii.h"
#include "internal/text/replace.h"
#include "internal/text/text.h"

namespace scanlume::api2 {
namespace {

constexpr std::string_view kInvalidURL = "invalid HTTP source URL";
constexpr std::string_view kApiSuffix = "/hs/scanlume";
constexpr std::string_view kProductSegment = "/product";

std::string_view trimTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Control characters and broken percent escapes make a text no URL; everything else (Cyrillic
// or blanks in a path, as people type 1C publication addresses) is taken as it stands.
bool hasOnlyURLCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' &&
        (i + 2 >= text.size() || !text::isHexDigit(text[i + 1]) || !text::isHexDigit(text[i + 2])))
      return false;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool allDigits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A host is required; a port, when present, is digits only.
bool validAuthority(std::string_view authority) {
  if (authority.find(' ') != std::string_view::npos) return false;
  const std::string_view hostPort = authority.substr(authority.rfind('@') + 1);  // npos + 1 == 0
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    const std::string_view rest = hostPort.substr(close + 1);
    return rest.empty() || (rest.starts_with(':') && allDigits(rest.substr(1)));
  }
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return !hostPort.empty();
  return colon > 0 && allDigits(hostPort.substr(colon + 1));
}

// An absolute URL with a host, split into "scheme://authority" and its path (query and
// fragment are not kept: the API base never carries them).
struct AbsoluteURL {
  std::string_view origin;
  std::string_view path;
};

std::optional<AbsoluteURL> parseAbsoluteURL(std::string_view url) {
  if (!hasOnlyURLCharacters(url)) return std::nullopt;
  size_t colon = 0;
  while (colon < url.size() && url[colon] != ':') {
    if (!isSchemeChar(url[colon], colon == 0)) return std::nullopt;
    ++colon;
  }
  if (colon == 0 || colon == url.size() || url.substr(colon + 1, 2) != "//") return std::nullopt;
  const size_t authorityStart = colon + 3;
  const size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string_view authority = url.substr(
      authorityStart, authorityEnd == std::string_view::npos ? std::string_view::npos
                                                             : authorityEnd - authorityStart);
  if (!validAuthority(authority)) return std::nullopt;
  if (authorityEnd == std::string_view::npos) return AbsoluteURL{url, {}};
  const size_t pathEnd = url.find_first_of("?#", authorityEnd);
  return AbsoluteURL{
      url.substr(0, authorityEnd),
      url.substr(authorityEnd, pathEnd == std::string_view::npos ? std::string_view::npos
                                                                 : pathEnd - authorityEnd)};
}

// The position of the last "/product" in a path, ignoring letter case.
size_t lastProductSegment(std::string_view path) {
  return text::toLowerAscii(path).rfind(kProductSegment);
}

std::string withPath(const AbsoluteURL& url, std::string_view path) {
  std::string out(url.origin);
  out += path;
  return std::string(trimTrailingSlashes(out));
}

}  // namespace

Result<std::string> NormalizeSourceURL(std::string_view baseURL,
                                       std::string_view endpointTemplate) {
  std::string_view base = text::trim(baseURL);
  if (base.empty()) return fail("ws_base_url_empty");
  base = trimTrailingSlashes(base);

  const std::string lowerBase = text::toLowerAscii(base);
  if (lowerBase.find("/hs/scanlume/product") != std::string::npos) {
    const auto url = parseAbsoluteURL(base);
    if (!url) return fail(std::string(kInvalidURL));
    const size_t at = lastProductSegment(url->path);
    if (at == std::string::npos) return fail(std::string(kInvalidURL));
    return withPath(*url, url->path.substr(0, at));
  }
  if (lowerBase.ends_with(kApiSuffix)) return std::string(base);

  std::string endpoint(text::trim(endpointTemplate));
  if (endpoint.empty()) endpoint = kDefaultEndpointTemplate;
  endpoint = text::replaceAll(std::move(endpoint), "{barcode}", "x");
  endpoint = text::replaceAll(std::move(endpoint), "{barcode_raw}", "x");
  std::string candidate;
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    candidate = endpoint;
  } else {
    const size_t firstNonSlash = endpoint.find_first_not_of('/');
    candidate = std::string(base) + "/" +
                (firstNonSlash == std::string::npos ? "" : endpoint.substr(firstNonSlash));
  }
  const auto url = parseAbsoluteURL(candidate);
  if (!url) return fail(std::string(kInvalidURL));

  std::string path(trimTrailingSlashes(url->path));
  const size_t at = lastProductSegment(path);
  if (at != std::string::npos) {
    path.resize(at);
  } else if (!text::endsWithIgnoreAsciiCase(path, kApiSuffix)) {
    path += kApiSuffix;
  }
  return withPath(*url, path);
}

}  // namespace scanlume::api2
