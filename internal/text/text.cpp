/*
 * Decodes UTF-8 one character at a time and builds the other helpers on that step. Scans call
 * decodeRune, use the character and drop the bytes it took; since a non-empty text always yields
 * at least one byte, they end on broken input too. Case mapping and repair share mapRunes, which
 * writes its results through appendRune, while character classes come from utf8proc's general
 * categories.
 */
#include "internal/text/text.h"

#include <utf8proc.h>

#include "internal/text/trimmed.h"

namespace scanlume::text {

namespace {

// Applies a character mapping, writing invalid bytes as U+FFFD.
template <class Map>
std::string mapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune decoded = decodeRune(text);
    // An invalid byte reaches the map as U+FFFD and is written as three bytes, so the output can
    // outgrow the reserved size.
    appendRune(out, map(decoded.rune));
    text.remove_prefix(decoded.size);
  }
  return out;
}

utf8proc_category_t category(char32_t rune) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(rune));
}

}  // namespace

DecodedRune decodeRune(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0};
  auto first = static_cast<unsigned char>(text[0]);
  // ASCII needs no library call.
  if (first < 0x80) return {first, 1};
  utf8proc_int32_t rune = 0;
  utf8proc_ssize_t size = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                           static_cast<utf8proc_ssize_t>(text.size()), &rune);
  // utf8proc reports an invalid or truncated sequence as a negative size. Taking a single byte
  // lets the scan find the next valid character: "\xe2\x82" gives two U+FFFD.
  if (size <= 0) return {kReplacementChar, 1};
  return {static_cast<char32_t>(rune), static_cast<size_t>(size)};
}

void appendRune(std::string& out, char32_t rune) {
  // Checked before encoding, so the result is always valid UTF-8 of one to four bytes and fits the
  // buffer.
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) rune = kReplacementChar;
  utf8proc_uint8_t buffer[4];
  utf8proc_ssize_t size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(rune), buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(size));
}

bool isSpace(char32_t rune) {
  switch (rune) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      // U+2000 to U+200A are the spaces of fixed widths; U+200B, the zero width space, is left
      // out.
      return rune >= U'\u2000' && rune <= U'\u200A';
  }
}

bool isLetter(char32_t rune) {
  switch (category(rune)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isDigit(char32_t rune) {
  if (rune < 0x80) return rune >= U'0' && rune <= U'9';
  return category(rune) == UTF8PROC_CATEGORY_ND;
}

bool isNumber(char32_t rune) {
  switch (category(rune)) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isPrint(char32_t rune) {
  // Must come first: the plain space is in category ZS, which is refused below along with the
  // other spaces.
  if (rune == U' ') return true;
  switch (category(rune)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune decoded = decodeRune(text.substr(begin));
    if (!isSpace(decoded.rune)) break;
    begin += decoded.size;
  }
  // From the end backwards, so a long text costs only its white space: the last character
  // starts at most three continuation bytes back; bytes that do not decode as exactly one
  // character there are an invalid byte, U+FFFD, which is not white space.
  size_t end = text.size();
  // With "a" and two U+2028 (7 bytes), start steps back from 6 to 4, the three bytes decode as
  // white space and end becomes 4, then 1; "a" stops the loop. Stopping at begin keeps the scan
  // out of the part already trimmed.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune decoded = decodeRune(text.substr(start, end - start));
    if (start + decoded.size != end || !isSpace(decoded.rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trimmed(std::string_view text) {
  return std::string(trim(text));
}

void trimInPlace(std::string& text) {
  const std::string_view kept = trim(text);
  // kept points into text, so the copy is made in full before text is assigned; nothing is copied
  // when there was nothing to trim.
  if (kept.size() != text.size()) text = std::string(kept);
}

bool isBlank(std::string_view text) {
  return trim(text).empty();
}

std::string toLower(std::string_view text) {
  return mapRunes(text, [](char32_t rune) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune)));
  });
}

std::string toUpper(std::string_view text) {
  return mapRunes(text, [](char32_t rune) {
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(rune)));
  });
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    DecodedRune decoded = decodeRune(text);
    // A U+FFFD written in the text itself has size 3 and is valid.
    if (decoded.rune == kReplacementChar && decoded.size == 1) return false;
    text.remove_prefix(decoded.size);
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  return mapRunes(text, [](char32_t rune) { return rune; });
}

std::string_view cutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte left out, and it exists because the text is longer than maxBytes.
  // While it is a continuation byte the cut would split a character: "a😀b" cut at 4 steps back to
  // 1 and gives "a".
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace scanlume::text
