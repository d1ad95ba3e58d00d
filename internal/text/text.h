#pragma once

// UTF-8 text helpers: Unicode-aware trimming and case, character classes, validity,
// UTF-16 decoding, byte-bounded cutting and quoting.

#include <cstddef>
#include <string>
#include <string_view>

namespace scanlume::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded character and the number of bytes it took. An invalid or truncated sequence
// decodes as U+FFFD taking one byte, so a scan always makes progress; empty text gives size 0.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune decodeRune(std::string_view text);

// Appends the UTF-8 form of a character; surrogates and values above U+10FFFF become U+FFFD.
void appendRune(std::string& out, char32_t rune);

bool isSpace(char32_t rune);   // Unicode White_Space
bool isLetter(char32_t rune);  // general category L*
bool isDigit(char32_t rune);   // general category Nd
bool isNumber(char32_t rune);  // general category N* (digits, letter numbers, other numbers)
bool isPrint(char32_t rune);   // letters, marks, numbers, punctuation, symbols and U+0020

// Removes leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
void trimInPlace(std::string& text);
// Empty or only Unicode white space.
bool isBlank(std::string_view text);

// Simple case mapping of every character (Latin, Cyrillic and the rest of Unicode); invalid
// bytes become U+FFFD.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

bool isValidUtf8(std::string_view text);

// Replaces every byte that is not part of a valid sequence with U+FFFD.
std::string toValidUtf8(std::string_view text);

// UTF-16 to UTF-8; unpaired surrogates and a trailing odd byte become U+FFFD.
std::string utf16LeToUtf8(std::string_view bytes);
std::string utf16BeToUtf8(std::string_view bytes);

// UTF-8 to UTF-16LE bytes (no byte-order mark); invalid bytes become U+FFFD.
std::string utf8ToUtf16Le(std::string_view text);

// The longest prefix of at most maxBytes bytes that does not split a UTF-8 sequence.
std::string_view cutUtf8(std::string_view text, size_t maxBytes);

// Double-quoted with escapes: \a \b \f \n \r \t \v \\ \", \xNN for
// invalid bytes, \uNNNN / \UNNNNNNNN for other non-printable characters.
std::string quote(std::string_view text);

}  // namespace scanlume::text
