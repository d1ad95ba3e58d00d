#include "internal/text/replace.h"

#include <gtest/gtest.h>

namespace scanlume::text {
namespace {

TEST(ReplaceAll, ReplacesEachOccurrenceOfTheOriginalOnce) {
  struct Case {
    std::string_view text, from, to, want;
  } cases[] = {
      {"/p/{barcode}/{barcode}", "{barcode}", "46", "/p/46/46"},
      {"a=b,c", "=", "=3D", "a=3Db,c"},  // the replacement holds what it replaces
      {"aaa", "aa", "b", "ba"},
      {"token", "", "x", "token"},  // nothing to find: no endless loop
      {"secret and secret", "secret", "", " and "},
      {"", "x", "y", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceAll(std::string(c.text), c.from, c.to), c.want) << c.text << " " << c.from;
  }
}

}  // namespace
}  // namespace scanlume::text
