#include "cmd/connector/products/source_url.h"

#include "internal/text/text.h"

namespace scanlume::products {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendEscaped(std::string& out, char c) {
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool validEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      return false;
    }
  }
  return true;
}

bool validHost(std::string_view host) {
  std::string_view port;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port) {
    if (!isDigit(c)) return false;
  }
  for (char c : host) {
    const bool allowed = isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']' ||
                         c == '%' || static_cast<unsigned char>(c) >= 0x80;
    if (!allowed) return false;
  }
  return validEscapes(host);
}

// Form decoding: "+" is a space, %XX a byte; a broken escape fails the whole component.
std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<SourceURL> parseSourceURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  }
  SourceURL parsed;
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    parsed.hasFragment = true;
    parsed.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  if (const std::size_t question = url.find('?'); question != std::string_view::npos) {
    parsed.rawQuery = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }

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
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      parsed.hasUserInfo = true;
      parsed.userInfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (!validHost(authority)) return std::nullopt;
    parsed.hasAuthority = true;
    parsed.host = std::string(authority);
  }
  if (!validEscapes(url)) return std::nullopt;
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
  for (char c : path) {
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%') {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues values;
  while (!rawQuery.empty()) {
    const std::size_t end = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, end);
    rawQuery = end == std::string_view::npos ? std::string_view() : rawQuery.substr(end + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    auto name = queryUnescape(pair.substr(0, equals));
    auto value = queryUnescape(equals == std::string_view::npos ? std::string_view()
                                                                : pair.substr(equals + 1));
    if (!name || !value) continue;
    values[*name].push_back(std::move(*value));
  }
  return values;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = queryEscape(name);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += key + "=" + queryEscape(value);
    }
  }
  return out;
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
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
    const bool shapesURL =
        size == 1 && std::string_view("/\\?#%&").find(bytes[0]) != std::string_view::npos;
    const bool control = rune < 0x20 || (rune >= 0x7F && rune < 0xA0);
    if (shapesURL || control || text::isSpace(rune)) {
      for (char c : bytes) appendEscaped(out, c);
    } else {
      out.append(bytes);
    }
  }
  return escapeDotSegment(std::move(out));
}

}  // namespace scanlume::products
