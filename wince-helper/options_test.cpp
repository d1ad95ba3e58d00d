#include "wince-helper/options.h"

#include <gtest/gtest.h>

namespace scanlume::wince {
namespace {

TEST(ParseArgs, PairsKeysWithTheFollowingArgument) {
  struct Case {
    std::vector<std::string> arguments;
    Options want;
  };
  const Case cases[] = {
      {{"--server", "http://10.0.0.5:8096", "--name", "Касса 1"},
       {{"server", "http://10.0.0.5:8096"}, {"name", "Касса 1"}}},
      // A final key with nothing after it sets nothing.
      {{"--name", "A", "--server"}, {{"name", "A"}}},
      // The value is whatever follows, even another key; the stray 1 is ignored.
      {{"--name", "--pin", "1"}, {{"name", "--pin"}}},
      {{"--name", "A", "--name", "B"}, {{"name", "B"}}},
      {{"stray", "--Voice", " on "}, {{"Voice", " on "}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseArgs(c.arguments), c.want) << ::testing::PrintToString(c.arguments);
  }
}

TEST(ParseArgs, OptionValuesAreTrimmedOnUse) {
  const Options options = parseArgs(std::vector<std::string>{"--pin", "  1234 \t"});
  EXPECT_EQ(option(options, "pin"), "1234");
  EXPECT_EQ(option(options, "name"), "");
}

}  // namespace
}  // namespace scanlume::wince
