/*
 * Table tests for the URL escapes and the form query functions. Each table row goes through
 * several functions at once, so that they are also checked against each other: the validity check
 * against the decoder, the two query readers on the same raw text, and each escaper against
 * unescaping.
 */
#include "internal/url/form.h"

#include <gtest/gtest.h>

namespace scanlume::url {
namespace {

// The case with a zero byte passes its length, 3, because a string built from the bare literal
// would stop at that byte: two bytes for the letter, one for the zero.
TEST(Unescape, DecodesEscapesAndPlusByPlace) {
  struct Case {
    std::string_view text;
    Plus plus;
    std::optional<std::string> decoded;  // none: "invalid URL escape"
  } cases[] = {
      {"a%2Fb%2fc", Plus::literal, "a/b/c"},
      {"a+b%2B", Plus::literal, "a+b+"},
      {"a+b%2B", Plus::blank, "a b+"},
      {"%D0%94%00", Plus::literal, std::string("Д\0", 3)},
      {"", Plus::blank, ""},
      {"100%", Plus::literal, std::nullopt},
      {"%4", Plus::literal, std::nullopt},
      {"%4g", Plus::blank, std::nullopt},
      {"%%41", Plus::literal, std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = unescape(c.text, c.plus);
    if (c.decoded) {
      // ASSERT rather than EXPECT, as the next line dereferences the result.
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, *c.decoded) << c.text;
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().message, "invalid URL escape");
    }
    // Checked for good and bad rows alike: the check has to accept just the texts that unescape
    // decodes, whichever meaning "+" has.
    EXPECT_EQ(hasValidEscapes(c.text), c.decoded.has_value()) << c.text;
  }
}

// Each raw query as the readers see it: rebuilt from its parameters, and the first value of
// "a".
TEST(Query, ReadsPairsAndRebuildsThemSorted) {
  struct Case {
    std::string_view raw;
    std::string_view rebuilt;
    std::optional<std::string> firstA;
  } cases[] = {
      {"b=2&a=1&a=0", "a=1&a=0&b=2", "1"},
      {"a=x+y%2By&%61=z", "a=x+y%2By&a=z", "x y+y"},
      {"a", "a=", ""},
      {"a=&&=v", "=v&a=", ""},
      {"a=1=2", "a=1%3D2", "1=2"},
      // Pairs holding ";" are no parameters, whichever side of "=" it stands on.
      {"a=1;b=2&c=3", "c=3", std::nullopt},
      {"x;a=1&a=2", "a=2", "2"},
      {"a=%3B", "a=%3B", ";"},
      // A pair whose escapes do not decode is skipped; the next one counts.
      {"a=%zz&a=ok", "a=ok", "ok"},
      {"%=1&b=2", "b=2", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The rebuilt text shows names sorted while values of one name keep their order: "b=2&a=1&a=0"
    // gives "a=1&a=0&b=2".
    EXPECT_EQ(encodeQuery(parseQuery(c.raw)), c.rebuilt) << c.raw;
    EXPECT_EQ(queryValue(c.raw, "a"), c.firstA) << c.raw;
  }
}

TEST(Escape, KeepsWhatEachPlaceAllows) {
  struct Case {
    std::string_view text;
    std::string_view query;
    std::string_view path;
    std::string_view segment;
  } cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"a b&c=d", "a+b%26c%3Dd", "a%20b&c=d", "a%20b&c=d"},
      {"/x/$+,:;@", "%2Fx%2F%24%2B%2C%3A%3B%40", "/x/$+,:;@", "%2Fx%2F$+%2C:%3B@"},
      {"?#%", "%3F%23%25", "%3F%23%25", "%3F%23%25"},
      {"Д", "%D0%94", "%D0%94", "%D0%94"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryEscape(c.text), c.query) << c.text;
    EXPECT_EQ(pathEscape(c.text), c.path) << c.text;
    EXPECT_EQ(pathSegmentEscape(c.text), c.segment) << c.text;
    // The round trip needs the matching Plus: the query form writes a blank as "+", while the path
    // forms keep a real "+" as it is.
    EXPECT_EQ(unescape(queryEscape(c.text), Plus::blank), std::string(c.text));
    EXPECT_EQ(unescape(pathEscape(c.text), Plus::literal), std::string(c.text));
    EXPECT_EQ(unescape(pathSegmentEscape(c.text), Plus::literal), std::string(c.text));
  }
}

}  // namespace
}  // namespace scanlume::url
