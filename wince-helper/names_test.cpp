/*
 * Table tests for the three text checks, which need no terminal or other set-up. They concentrate
 * on the edges: length limits, runs of forbidden characters, cuts inside a multi-byte letter, and
 * NUL within a value.
 */
#include "wince-helper/names.h"

#include <gtest/gtest.h>

#include "internal/text/text.h"

namespace scanlume::wince {
namespace {

TEST(CheckCerHost, AcceptsHostNamesAndAddressesOnly) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  // 253 characters pass and 254 do not. Brackets are outside the accepted set, so a bracketed IPv6
  // address is refused although colons are allowed.
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"KASSA-1:5500", "KASSA-1:5500"},
      {"  host_1.local \t", "host_1.local"},
      {"[fe80::1]", ""},
      {"", ""},
      {"   ", ""},
      {"a b", ""},
      {"host;calc.exe", ""},
      {std::string(253, 'a'), std::string(253, 'a')},
      {std::string(254, 'a'), ""},
  };
  for (const Case& c : cases) {
    auto host = checkCerHost(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(host) << c.text;
      EXPECT_EQ(host.error().message, "bad CerHost address");
    } else {
      ASSERT_TRUE(host) << c.text;
      EXPECT_EQ(*host, c.want);
    }
  }
}

TEST(SafeName, MakesAFileNameOfAnyText) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The nine forbidden characters between a and b form one run and give one "_", while the colon
  // and the slash in the first text are separate and give one each.
  const Case cases[] = {
      {"  Касса: 1/2  ", "Касса_ 1_2"},
      {"...", "MK500"},
      {"", "MK500"},
      {"a<>:\"/\\|?*b", "a_b"},
      {"tab\there\x01", "tab_here_"},
      {". name .", "name"},
      {"mk500-1718000000-42", "mk500-1718000000-42"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.text), c.want) << c.text;
}

TEST(SafeName, CutsLongNamesBetweenCharacters) {
  // 79 ASCII bytes and then a two-byte letter: byte 80 falls inside the letter.
  const std::string name = std::string(79, 'a') + "Жx";
  const std::string safe = safeName(name);
  EXPECT_EQ(safe, std::string(79, 'a'));
  // The leading blanks go before the cut, so the 80 bytes are counted from the first x.
  EXPECT_TRUE(
      text::isValidUtf8(safeName(std::string(50, ' ') + std::string(60, 'x') + "ЖЖЖЖЖЖЖЖЖЖЖЖ")));
  // Two-byte letters fill the limit exactly: 40 of them make 80 bytes.
  const std::string cyrillic(safeName("ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"));
  EXPECT_EQ(cyrillic.size(), 80u);
  EXPECT_TRUE(text::isValidUtf8(cyrillic));
}

TEST(CheckOneLine, RefusesLineBreaksAndZeros) {
  EXPECT_TRUE(checkOneLine("name", "Касса 2"));
  // The length 3 is needed for the last value, since without it the string would stop at the NUL
  // and be the acceptable "A".
  for (std::string value : {std::string("A\r\nSERVER=http://evil"), std::string("A\nB"),
                            std::string("A\rB"), std::string("A\0B", 3)}) {
    auto checked = checkOneLine("name", value);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "invalid value for --name");
  }
}

}  // namespace
}  // namespace scanlume::wince
