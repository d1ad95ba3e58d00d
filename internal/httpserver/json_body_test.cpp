/*
 * Runs readJSONBody on requests held in memory, one for each row, and compares the parsed value
 * written back as text, or the error.
 */
#include "internal/httpserver/json_body.h"

#include <gtest/gtest.h>

namespace scanlume::httpserver {
namespace {

using Longer = JSONBodyRules::Longer;

// The text {"a":1} is 7 bytes and just fits a max of 7; {"a":12} is 8, so it is refused, or cut to
// {"a":12 without its closing brace, which does not parse.
TEST(JSONBody, ReadsByTheRulesTheRouteChose) {
  struct Case {
    const char* name;
    std::string body;
    JSONBodyRules rules;
    std::string want;  // the value written back, or the error's text
    ErrorKind kind = ErrorKind::none;
  } cases[] = {
      {"within the cap", R"({"a":1})", {.max = 7}, R"({"a":1})"},
      {"trailing data ignored", R"({"a":1} tail)", {.max = 64}, R"({"a":1})"},
      {"trailing data refused", R"({"a":1} tail)", {.max = 64, .ignoreTrailingData = false}, "!"},
      {"longer refused",
       R"({"a":12})",
       {.max = 7},
       std::string(kBodyTooLarge),
       ErrorKind::tooLarge},
      {"longer cut after the value",
       R"({"a":1}   )",
       {.max = 7, .longer = Longer::cut},
       R"({"a":1})"},
      {"longer cut inside the value", R"({"a":12})", {.max = 7, .longer = Longer::cut}, "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request("POST", "/", c.body);
    auto value = readJSONBody(request, c.rules);
    // The mark "!" asks only for a failure; its message and kind are not compared.
    if (c.want == "!") {
      EXPECT_FALSE(value);
    } else if (c.kind != ErrorKind::none) {
      ASSERT_FALSE(value);
      EXPECT_EQ(value.error().message, c.want);
      EXPECT_EQ(value.error().kind, c.kind);
    } else {
      ASSERT_TRUE(value) << value.error().message;
      EXPECT_EQ(json::write(*value), c.want);
    }
  }
}

}  // namespace
}  // namespace scanlume::httpserver
