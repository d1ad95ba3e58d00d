/*
 * Checks the INI text helpers on literal strings, with no terminal or files involved. The mergeINI
 * table compares whole outputs byte for byte, so it also fixes line endings, blank lines and the
 * order of appended keys. A change to how lines are split will usually show up there first.
 */
#include "wince-helper/ini.h"

#include <gtest/gtest.h>

namespace scanlume::wince {
namespace {

TEST(ParseINI, ReadsKeysUpperCasedAndSkipsCommentsAndJunk) {
  // The two server lines show the later one winning, and "Касса=2" shows that a second = belongs
  // to the value. A line starting with = is kept under the empty key rather than skipped.
  const IniValues values = parseINI(
      "  server = http://a \r\n#PIN=1\r\n; VOICE=0\r\nno equals here\r\nname=Касса=2\r\n"
      "server=http://b\n=empty key\r\n");
  EXPECT_EQ(values, (IniValues{{"SERVER", "http://b"}, {"NAME", "Касса=2"}, {"", "empty key"}}));
}

TEST(MergeINI, RewritesInPlaceAndAppendsTheMissingKeys) {
  struct Case {
    std::string name;
    std::string old;
    IniValues values;
    std::string want;
  };
  const Case cases[] = {
      {"the key keeps its spelling, blanks and old value go",
       "  device_name =  Old\r\nPIN=1\r\n",
       {{"DEVICE_NAME", "Касса 2"}},
       "device_name=Касса 2\r\nPIN=1\r\n"},
      {"comments and lines without = pass unchanged",
       "#PIN=1\r\njunk line\r\n",
       {{"PIN", "7"}},
       "#PIN=1\r\njunk line\r\n\r\nPIN=7\r\n"},
      {"appended keys follow the empty line of the final line break",
       "A=1\r\n",
       {{"VOICE", "1"}},
       "A=1\r\n\r\nVOICE=1\r\n"},
      {"an empty text starts with an empty line",
       "",
       {{"SERVER", "s"}, {"VOICE", "0"}, {"DEVICE_CODE", "0012"}},
       "\r\nSERVER=s\r\nDEVICE_CODE=0012\r\nVOICE=0\r\n"},
      {"trailing blank lines go when nothing follows them",
       "A=1\r\n\r\n  \r\n\r\n",
       {{"A", "2"}},
       "A=2\r\n"},
      {"a key written twice is rewritten twice",
       "PIN=1\nX=y\npin=2\n",
       {{"PIN", "9"}},
       "PIN=9\r\nX=y\r\npin=9\r\n"},
      {"unknown keys are never appended", "A=1", {{"OTHER", "x"}, {"A", "3"}}, "A=3\r\n"},
      {"known keys are appended in their fixed order",
       "X=1",
       {{"WAIT_SCREEN_SECONDS", "15"},
        {"HEARTBEAT_SECONDS", "10"},
        {"VOICE", "1"},
        {"PIN", "5807"},
        {"DEVICE_ID", "id"},
        {"DEVICE_NAME", "n"},
        {"DEVICE_CODE", "c"},
        {"SERVER", "s"}},
       "X=1\r\nSERVER=s\r\nDEVICE_CODE=c\r\nDEVICE_NAME=n\r\nDEVICE_ID=id\r\nPIN=5807\r\n"
       "VOICE=1\r\nHEARTBEAT_SECONDS=10\r\nWAIT_SCREEN_SECONDS=15\r\n"},
  };
  // The case name is printed on failure, since the compared strings alone do not say which rule
  // broke.
  for (const Case& c : cases) EXPECT_EQ(mergeINI(c.old, c.values), c.want) << c.name;
}

TEST(BoolOption, ReadsTheUsualSpellings) {
  // The fallback "d" is neither "1" nor "0", so getting it back proves that the text was not
  // recognised.
  const std::pair<std::string, std::string> cases[] = {
      {" YES ", "1"}, {"on", "1"},    {"True", "1"}, {"1", "1"}, {"Off", "0"},
      {"no", "0"},    {"FALSE", "0"}, {"0", "0"},    {"2", "d"}, {"", "d"}};
  for (const auto& [text, want] : cases) EXPECT_EQ(boolOption(text, "d"), want) << text;
}

TEST(TailLines, KeepsTheLastNonEmptyLines) {
  // The non-empty lines are a, b and c, so the last two remain, with b trimmed.
  EXPECT_EQ(tailLines("a\r\n\r\n b \r\nc\r\n", 2), "b\nc");
  // A count of 0 is raised to 1.
  EXPECT_EQ(tailLines("a\nb\nc", 0), "c");
  EXPECT_EQ(tailLines("a\nb", 12), "a\nb");
  EXPECT_EQ(tailLines("\r\n \n", 3), "");
}

}  // namespace
}  // namespace scanlume::wince
