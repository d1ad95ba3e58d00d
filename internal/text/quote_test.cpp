/*
 * Compares quoted texts with their exact expected form, from plain words to control characters,
 * broken UTF-8 and invisible characters.
 */
#include <gtest/gtest.h>

#include "internal/text/text.h"

namespace scanlume::text {
namespace {

// Each escape the log format and the system's fixed messages rely on.
TEST(Quote, EscapesWhatIsNotPrintable) {
  using namespace std::string_literals;
  // The inputs are std::string so that the one with an embedded NUL keeps its full length. The
  // real U+FFFD in the last case stays as it is, unlike the byte 0xff.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul\0esc\x1b del\x7f"s, R"("nul\x00esc\x1b del\x7f")"},
      {"ошибка: нет связи", R"("ошибка: нет связи")"},
      {"bad\xff byte", R"("bad\xff byte")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\u00a0\u0085\u200b\u2028", R"("\u00a0\u0085\u200b\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"😀 \uFFFD '", R"("😀 � '")"},
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(quote(input), quoted) << quoted;
}

}  // namespace
}  // namespace scanlume::text
