/*
 * Checks the two hexadecimal digit classes against each other.
 */
#include "internal/text/ascii.h"

#include <gtest/gtest.h>

namespace scanlume::text {
namespace {

// Tries the ends of each range and the characters just outside: '/' and ':' around the digits, '@'
// and 'G' around A-F, '`' and 'g' around a-f.
TEST(HexDigits, EitherCaseOrLowerCaseOnly) {
  struct Case {
    char c;
    bool hex, lowerHex;
  } cases[] = {{'0', true, true},   {'9', true, true},   {'a', true, true},   {'f', true, true},
               {'A', true, false},  {'F', true, false},  {'g', false, false}, {'G', false, false},
               {'/', false, false}, {':', false, false}, {'`', false, false}, {'@', false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isHexDigit(c.c), c.hex) << c.c;
    EXPECT_EQ(isLowerHexDigit(c.c), c.lowerHex) << c.c;
  }
}

}  // namespace
}  // namespace scanlume::text
