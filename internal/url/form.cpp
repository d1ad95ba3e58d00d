/*
 * Decodes and encodes percent escapes and form queries. Both query readers go through one pair
 * splitter, which leaves out malformed pairs, so they agree on which parameters a query has. The
 * writers share one test for unreserved characters and one "%XX" writer, and differ in the further
 * characters they let through and in how they write a blank.
 */
#include "internal/url/form.h"

#include "internal/text/ascii.h"

namespace scanlume::url {
namespace {

// Expects `at` to be the position of a "%". The bound comes first and keeps both digit reads
// inside the text: "%4" has size 2, and 0 + 2 < 2 fails.
bool isEscapeAt(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text::hexDigitValue(text[at + 1]) >= 0 &&
         text::hexDigitValue(text[at + 2]) >= 0;
}

struct Pair {
  std::string name;
  std::string value;
};

// Calls `take` with each parameter of the raw query, in order, until it returns false.
template <class Take>
void forEachPair(std::string_view rawQuery, Take take) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    // The last pair leaves an empty view, which ends the loop.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Tested before unescaping, so a ";" written as "%3B" is still allowed in a value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t equals = pair.find('=');
    auto name = unescape(pair.substr(0, equals), Plus::blank);
    auto value =
        unescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1),
                 Plus::blank);
    if (!name || !value) continue;
    if (!take(Pair{std::move(*name), std::move(*value)})) return;
  }
}

// Unreserved characters and those of `kept` as they are, every other byte as "%XX".
std::string escapeKeeping(std::string_view text, std::string_view kept) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (isUnreserved(c) || kept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      appendEscapedByte(out, c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> unescape(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  // One pass only: "%2541" becomes "%41", not "A".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (!isEscapeAt(text, i)) return fail("invalid URL escape");
      out.push_back(static_cast<char>(text::hexDigitValue(text[i + 1]) * 16 +
                                      text::hexDigitValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus == Plus::blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool hasValidEscapes(std::string_view text) {
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    if (!isEscapeAt(text, at)) return false;
  }
  return true;
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscapedByte(std::string& out, char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, since a negative char would index outside the table; byte 0xD0 gives digits 13 and
  // 0, "D0".
  const auto value = static_cast<unsigned char>(byte);
  out.push_back('%');
  out.push_back(kHex[value >> 4]);
  out.push_back(kHex[value & 15]);
}

std::string queryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscapedByte(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view path) {
  return escapeKeeping(path, "/$&+,:;=@");
}

std::string pathSegmentEscape(std::string_view segment) {
  return escapeKeeping(segment, "$&+:=@");
}

QueryValues parseQuery(std::string_view rawQuery) {
  QueryValues values;
  forEachPair(rawQuery, [&](Pair pair) {
    values[std::move(pair.name)].push_back(std::move(pair.value));
    return true;
  });
  return values;
}

// Returning false at the first match stops the walk, so later pairs are not even decoded.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view name) {
  std::optional<std::string> found;
  forEachPair(rawQuery, [&](Pair pair) {
    if (pair.name != name) return true;
    found = std::move(pair.value);
    return false;
  });
  return found;
}

std::string encodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = queryEscape(name);
    for (const std::string& value : list) {
      // Every pair writes at least "=", so `out` is empty only before the first one, even when
      // name and value are empty.
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += queryEscape(value);
    }
  }
  return out;
}

}  // namespace scanlume::url
