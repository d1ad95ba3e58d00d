/*
 * Checks trimming, case mapping, character classes, UTF-8 repair and cutting, and conversion to
 * and from UTF-16. Most tests run tables of inputs with exact results, many of them truncated,
 * overlong or otherwise invalid sequences. Failures print through quote where the input may hold
 * invisible characters or broken bytes.
 */
#include "internal/text/text.h"

#include <gtest/gtest.h>

namespace scanlume::text {
namespace {

// Broken sequences next to white space matter most here: trimming must neither remove them nor
// take their bytes for part of a space.
TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000Товар\u2003\u2028", "Товар"},
      {"\u0085x\u202f", "x"},
      {"\u200bx", "\u200bx"},  // zero width space is not white space
      {" \xff ", "\xff"},      // an invalid byte is content
      {"\xc2 ", "\xc2"},       // a truncated sequence too
      {"x\xe3\x80", "x\xe3\x80"},
      {"a\xe2\x80\xa8\xe2\x80\xa8", "a"},  // U+2028 twice, taken from the end
      {"\xf0\xe2\x80\xa8", "\xf0"},        // an invalid lead byte before white space
      {"\xed\xa0\x80 ", "\xed\xa0\x80"},   // an encoded surrogate is three invalid bytes
  };
  for (auto [input, trimmed] : cases) EXPECT_EQ(trim(input), trimmed) << quote(input);
}

// Letters without a lower-case change, such as ß, stay as they are, and the invalid byte comes out
// as U+FFFD between mapped letters.
TEST(Case, MapsLatinCyrillicAndOtherScripts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ABC-xyz 09", "abc-xyz 09"}, {"ПРИВЕТ, Ёж! ЯЩИК", "привет, ёж! ящик"},
      {"ΑΒΓ Ǆ ÀÉÎ", "αβγ ǆ àéî"},   {"Straße", "straße"},
      {"A\xffZ", "a\uFFFDz"},
  };
  for (auto [input, lower] : cases) EXPECT_EQ(toLower(input), lower) << input;
  EXPECT_EQ(toUpper("ёж abc"), "ЁЖ ABC");
}

TEST(Classes, LettersDigitsAndSpaces) {
  for (char32_t letter : {U'a', U'Z', U'ж', U'Ё', U'ß', U'中'}) EXPECT_TRUE(isLetter(letter));
  // U+0301 is a combining mark and U+FFFD a symbol, so neither counts as a letter.
  for (char32_t other : {U'1', U' ', U'-', U'\u0301', kReplacementChar}) {
    EXPECT_FALSE(isLetter(other));
  }
  for (char32_t digit : {U'0', U'9', U'\u0663'}) EXPECT_TRUE(isDigit(digit));  // Arabic-Indic 3
  // The fraction ½ and the Roman numeral Ⅻ are numbers but not decimal digits; the next line
  // checks the other half of that.
  for (char32_t other : {U'a', U'\u00bd', U'Ⅻ'}) EXPECT_FALSE(isDigit(other));
  for (char32_t number : {U'7', U'\u00bd', U'Ⅻ', U'²'}) EXPECT_TRUE(isNumber(number));
  for (char32_t other : {U'a', U'-', U'ж'}) EXPECT_FALSE(isNumber(other));
  // Both ends of the range U+2000 to U+200A, then the first character past it.
  EXPECT_TRUE(isSpace(U'\u2000'));
  EXPECT_TRUE(isSpace(U'\u200a'));
  EXPECT_FALSE(isSpace(U'\u200b'));
}

TEST(Utf8, ValidityAndReplacement) {
  struct Case {
    std::string_view input;
    bool valid;
    std::string_view replaced;
  };
  const Case cases[] = {
      {"", true, ""},
      {"abc привет 😀", true, "abc привет 😀"},
      {"a\xffz", false, "a\uFFFDz"},
      {"\xe2\x82", false, "\uFFFD\uFFFD"},                      // truncated: one mark per byte
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},                      // overlong "/"
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\uFFFD", true, "\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.input), c.valid) << quote(c.input);
    EXPECT_EQ(toValidUtf8(c.input), c.replaced) << quote(c.input);
  }
}

// Each Cyrillic letter takes two bytes and the emoji four, so "абв" cut at 3 keeps one letter and
// "a😀b" needs 5 bytes to keep the emoji. Continuation bytes alone are cut down to nothing.
TEST(Utf8, CutKeepsWholeCharacters) {
  struct Case {
    std::string_view input;
    size_t max;
    std::string_view cut;
  };
  const Case cases[] = {
      {"abc", 10, "abc"}, {"abc", 3, "abc"},       {"abc", 2, "ab"}, {"абв", 0, ""},
      {"абв", 1, ""},     {"абв", 3, "а"},         {"абв", 4, "аб"}, {"a😀b", 4, "a"},
      {"a😀b", 5, "a😀"},   {"\x80\x80\x80", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(c.input, c.max), c.cut) << c.input << c.max;
}

TEST(Utf16, DecodesBothByteOrders) {
  using namespace std::string_literals;
  struct Case {
    std::string le;
    std::string_view utf8;
  };
  // The bytes 3d d8 00 de are the units D83D and DE00, which together give U+1F600. Some literals
  // are split because "\xd8A" would be read as one longer hexadecimal escape.
  const Case cases[] = {
      {"h\0i\0"s, "hi"},
      {"\x1f\x04\x40\x04"s, "Пр"},
      {"\x3d\xd8\x00\xde"s, "😀"},  // surrogate pair
      {"\x3d\xd8"
       "A\0"s,
       "\uFFFDA"},  // high surrogate without its pair
      {"\x00\xde"
       "A\0"s,
       "\uFFFDA"},                  // lone low surrogate
      {"A\0\x3d\xd8"s, "A\uFFFD"},  // high surrogate at the end
      {"A\0B"s, "A\uFFFD"},         // odd trailing byte
      {""s, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16LeToUtf8(c.le), c.utf8) << c.utf8;
    std::string be = c.le;
    // Swapping each pair gives the big-endian form of the same text; the bound leaves an odd last
    // byte in place, so it stays a trailing byte in both orders.
    for (size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    EXPECT_EQ(utf16BeToUtf8(be), c.utf8) << c.utf8;
  }
}

TEST(Utf16, EncodesLittleEndian) {
  using namespace std::string_literals;
  EXPECT_EQ(utf8ToUtf16Le("hi"), "h\0i\0"s);
  EXPECT_EQ(utf8ToUtf16Le("Пр😀"), "\x1f\x04\x40\x04\x3d\xd8\x00\xde"s);
  // The invalid byte becomes U+FFFD, stored low byte first as fd ff.
  EXPECT_EQ(utf8ToUtf16Le("\xff"), "\xfd\xff"s);
  EXPECT_EQ(utf16LeToUtf8(utf8ToUtf16Le("Товар №1 😀")), "Товар №1 😀");
}

}  // namespace
}  // namespace scanlume::text
