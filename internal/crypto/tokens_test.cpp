/*
 * Runs tokensEqual over a table of pairs: white space around either side is ignored, while two
 * empty or blank tokens do not match, though they are equal once trimmed. "abd" against "abc" has
 * equal lengths, so it tests the byte comparison.
 */
#include "internal/crypto/tokens.h"

#include <gtest/gtest.h>

namespace scanlume::crypto {
namespace {

TEST(TokensEqual, TrimsAndRefusesEmptyOrDifferent) {
  struct Case {
    std::string_view presented, expected;
    bool equal;
  };
  const Case cases[] = {
      {" abc\n", "abc", true}, {"abc", "\tabc ", true}, {"", "", false},       {"  ", "  ", false},
      {"abc", "", false},      {"abc", "abcd", false},  {"abd", "abc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokensEqual(c.presented, c.expected), c.equal)
        << '"' << c.presented << "\" vs \"" << c.expected << '"';
  }
}

}  // namespace
}  // namespace scanlume::crypto
