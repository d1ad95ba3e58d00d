#include "internal/api2/reply_body.h"

#include <gtest/gtest.h>

namespace scanlume::api2 {
namespace {

std::string utf16(std::string_view ascii, bool littleEndian) {
  std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    out += littleEndian ? c : '\0';
    out += littleEndian ? '\0' : c;
  }
  return out;
}

TEST(DecodeBody, CleansEveryShapeToTheSameText) {
  const std::string want = R"({"success":true})";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", want},
      {"surrounding blanks", " \r\n\t" + want + "\n "},
      {"UTF-8 mark", "\xEF\xBB\xBF" + want},
      {"blanks around a UTF-8 mark", "  \xEF\xBB\xBF \n" + want + "\r\n"},
      {"UTF-16 LE", utf16(want, true)},
      {"UTF-16 BE", utf16(want, false)},
      {"UTF-16 LE with a line feed", utf16(want + "\r\n", true)},
      {"UTF-16 BE with a line feed", utf16(want + "\n", false)},
      {"NUL padding", want + std::string(3, '\0')},
      {"NULs inside", std::string("{\0\"success\":true}", 17)},
  };
  for (const auto& [name, body] : cases) {
    const auto got = decodeBody(body);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message;
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(DecodeBody, CyrillicInUtf16) {
  // "{"a":"Да"}" little-endian, with the characters U+0414 U+0430.
  static constexpr char kBody[] = "\xFF\xFE{\0\"\0a\0\"\0:\0\"\0\x14\x04\x30\x04\"\0}\0";
  const std::string body(kBody, sizeof kBody - 1);
  EXPECT_EQ(decodeBody(body).value(), "{\"a\":\"Да\"}");
}

TEST(DecodeBody, Failures) {
  EXPECT_EQ(decodeBody(std::string("\xFF\xFE{\0}", 5)).error().message, "odd UTF-16 byte length");
  EXPECT_EQ(decodeBody(" \n ").value(), "");
  EXPECT_EQ(decodeBody("\xEF\xBB\xBF").value(), "");
}

}  // namespace
}  // namespace scanlume::api2
