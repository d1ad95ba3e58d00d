/*
 * Checks the comparison, parsing and number reading with tables of inputs, the refused ones
 * included.
 */
#include "manager/shell/versions/versions.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace scanlume::manager {
namespace {

TEST(Versions, AtLeast) {
  struct Case {
    const char* a;
    const char* b;
    bool atLeast;
  };
  // "3.1.0" equals "3.1" because the missing third number counts as 0, and "beta" fails because it
  // has no leading digit.
  for (const Case& c : {
           Case{"3.1", "3.1", true}, Case{"v3.10", "3.9", true}, Case{"3.1.0", "3.1", true},
           Case{"31.10", "31.8", true}, Case{"3.0.9", "3.1", false}, Case{"", "3.1", false},
           Case{"3.1-beta", "3.1", true}, Case{"beta", "1", false},
           Case{" V2.0 ", "v2.0", true},                // the same text without regard to case
           Case{"99999999999999999999.1", "1", false},  // a run that does not fit
           Case{"2", "10", false},                      // numbers, not text
       }) {
    EXPECT_EQ(versionAtLeast(c.a, c.b), c.atLeast) << c.a << " vs " << c.b;
  }
}

TEST(Versions, ParseNeedsALeadingDigit) {
  // Anything but a digit separates runs, so the "_b" in "10_b7" leaves no trace in the result.
  EXPECT_EQ(parseVersion("v1.2.3"), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(parseVersion("10_b7"), (std::vector<std::int64_t>{10, 7}));
  EXPECT_FALSE(parseVersion("vv1"));
  EXPECT_FALSE(parseVersion("-1"));
}

TEST(Versions, ToFloatReadsNumbersAndTheStartOfTexts) {
  struct Case {
    const char* json;
    double value;
  };
  // Values without a leading number, such as null, true and {}, must give 0 instead of an error.
  // Each text is parsed as JSON first, so "12.5" in quotes tests the string path and 7 the number
  // path.
  for (const Case& c :
       {Case{R"("12.5")", 12.5}, Case{"null", 0}, Case{"true", 0}, Case{"7", 7},
        Case{"-2.5e1", -25}, Case{R"("3 apples")", 3}, Case{R"("none")", 0}, Case{"{}", 0}}) {
    auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_DOUBLE_EQ(toFloat(*value), c.value) << c.json;
  }
}

}  // namespace
}  // namespace scanlume::manager
