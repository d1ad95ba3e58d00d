/*
 * Checks the built text against exact expected bytes; no PowerShell is run.
 */
#include "manager/powershell/powershell.h"

#include <gtest/gtest.h>

namespace scanlume::manager::powershell {
namespace {

TEST(PowerShell, UTF16LEBytesSplitCharactersBeyondTheBasicPlaneIntoSurrogates) {
  // The explicit length 4 keeps the zero byte, at which a plain literal would end; U+0436 comes
  // out as 36 04.
  EXPECT_EQ(utf16LEBytes("Aж"), std::string("A\0\x36\x04", 4));
  // U+1F600 is D83D DE00.
  EXPECT_EQ(utf16LEBytes("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4));
}

TEST(PowerShell, EncodedCommandIsPaddedBase64OfTheUTF16Text) {
  EXPECT_EQ(encodedCommand("dir"), "ZABpAHIA");
  EXPECT_EQ(encodedCommand("exit 5"), "ZQB4AGkAdAAgADUA");
}

// Curly single quotes are doubled as themselves, while double quotes, straight or curly, pass
// through once; a failing case prints its value.
TEST(PowerShell, QuotedDoublesEveryQuoteCharacterPowerShellKnows) {
  const struct {
    std::string_view value;
    std::string_view want;
  } cases[] = {
      {"", "''"},
      {"C:\\Bases\\Shop", "'C:\\Bases\\Shop'"},
      {"O'Neil", "'O''Neil'"},
      {"\u2018a\u2019 \u201Ab\u201B", "'\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B'"},
      // Double quotes and $ stay literal inside single quotes.
      {"\"$env:X\" `n", "'\"$env:X\" `n'"},
      {"\u201C\u201D", "'\u201C\u201D'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted(c.value), c.want) << c.value;
}

}  // namespace
}  // namespace scanlume::manager::powershell
