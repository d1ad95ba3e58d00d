/*
 * Builds a double-quoted, escaped copy of a text, one decoded character at a time. Printable
 * characters keep their original bytes; the others become the shortest escape that fits.
 */
#include <fmt/format.h>

#include "internal/text/text.h"

namespace scanlume::text {

std::string quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    DecodedRune decoded = decodeRune(text);
    char32_t rune = decoded.rune;
    // The size tells an invalid byte from a real U+FFFD, which takes three bytes and is copied as
    // printable.
    if (rune == kReplacementChar && decoded.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (rune == U'"' || rune == U'\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrint(rune)) {
      out.append(text.substr(0, decoded.size));
    } else {
      switch (rune) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (rune < U' ' || rune == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
          } else if (rune < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
          }
      }
    }
    text.remove_prefix(decoded.size);
  }
  out += '"';
  return out;
}

}  // namespace scanlume::text
