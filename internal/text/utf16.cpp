/*
 * Converts text between UTF-16 of either byte order and UTF-8. Both decoders share one loop that
 * differs only in how two bytes form a unit, and the encoder takes the text apart rune by rune.
 * Malformed UTF-16 yields replacement characters, never an error.
 */
#include "internal/text/text.h"

namespace scanlume::text {

namespace {

enum class ByteOrder { kLittle, kBig };

std::string decodeUtf16(std::string_view bytes, ByteOrder order) {
  auto unit = [&](size_t at) -> char32_t {
    auto first = static_cast<unsigned char>(bytes[at]);
    auto second = static_cast<unsigned char>(bytes[at + 1]);
    return order == ByteOrder::kLittle ? (second << 8 | first) : (first << 8 | second);
  };
  std::string out;
  out.reserve(bytes.size());
  size_t at = 0;
  for (; at + 2 <= bytes.size(); at += 2) {
    char32_t rune = unit(at);
    // A high surrogate counts only with a low one behind it: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = U+1F600.
    if (rune >= 0xD800 && rune < 0xDC00 && at + 4 <= bytes.size()) {
      char32_t low = unit(at + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        appendRune(out, 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    appendRune(out, rune);  // a lone surrogate becomes U+FFFD here
  }
  // An odd last byte is half a unit.
  if (at < bytes.size()) appendRune(out, kReplacementChar);
  return out;
}

}  // namespace

std::string utf16LeToUtf8(std::string_view bytes) {
  return decodeUtf16(bytes, ByteOrder::kLittle);
}

std::string utf16BeToUtf8(std::string_view bytes) {
  return decodeUtf16(bytes, ByteOrder::kBig);
}

std::string utf8ToUtf16Le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](char32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  while (!text.empty()) {
    DecodedRune decoded = decodeRune(text);
    text.remove_prefix(decoded.size);
    // The reverse split: U+1F600 leaves 0xF600, hence D83D and DE00.
    if (decoded.rune >= 0x10000) {
      char32_t value = decoded.rune - 0x10000;
      put(0xD800 + (value >> 10));
      put(0xDC00 + (value & 0x3FF));
    } else {
      put(decoded.rune);
    }
  }
  return out;
}

}  // namespace scanlume::text
