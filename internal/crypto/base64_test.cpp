/*
 * Pins down both base64 forms: known encodings, the texts each decoder must refuse, and round
 * trips over a run of lengths. Refusals are checked against both decoders with the same text,
 * which shows where the two forms part.
 */
#include <gtest/gtest.h>

#include <optional>

#include "internal/crypto/crypto.h"

namespace scanlume::crypto {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  // The lengths 0 to 6 pass twice through each possible remainder of a three-byte group.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded).value_or("<error>"), plain);
  }
  // These bits split into the indexes 62, 63, 62, 63, the only two places where the alphabets
  // differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64Encode(bytes), "+/+/");
  EXPECT_EQ(base64UrlEncode(bytes), "-_-_");
  EXPECT_EQ(base64UrlEncode("f"), "Zg");
  EXPECT_EQ(base64UrlDecode("-_-_").value_or("<error>"), bytes);
  EXPECT_EQ(base64UrlDecode("Zm8").value_or("<error>"), "fo");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> standard;  // nullopt: refused
    std::optional<std::string_view> url;
  };
  // "Zm8=Zm8=" has a valid length and loses only its last sign, so the inner one at byte 3 must
  // cause the refusal.
  const Case cases[] = {
      {"Zg==", "f", std::nullopt},           // padding is foreign to the URL form
      {"Zg", std::nullopt, "f"},             // missing padding
      {"Zg=", std::nullopt, std::nullopt},   // short padding
      {"Z===", std::nullopt, std::nullopt},  // six bits cannot make a byte
      {"Z", std::nullopt, std::nullopt},
      {"Zh==", std::nullopt, std::nullopt},  // non-zero unused bits
      {"Zm9=", std::nullopt, std::nullopt},
      {"Zm8=Zm8=", std::nullopt, std::nullopt},  // padding in the middle
      {"====", std::nullopt, std::nullopt},
      {"Zm9v\n", std::nullopt, std::nullopt},  // white space is not skipped
      {" Zm9v", std::nullopt, std::nullopt},
      {"Zm9v", "foo", "foo"},
      {"-_-_", std::nullopt, "\xfb\xff\xbf"},  // URL alphabet in standard text
      {"+/+/", "\xfb\xff\xbf", std::nullopt},
      {"Zm9*", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto standard = base64Decode(c.text);
    auto url = base64UrlDecode(c.text);
    // Turning the result into an optional lets one comparison cover both a refusal and a decoded
    // value.
    EXPECT_EQ(standard ? std::optional<std::string>(*standard) : std::nullopt, c.standard)
        << "standard " << c.text;
    EXPECT_EQ(url ? std::optional<std::string>(*url) : std::nullopt, c.url) << "url " << c.text;
  }
}

// The byte is appended after the checks, so the lengths tested are 0 to 69.
TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(base64Decode(base64Encode(bytes)).value_or("<error>"), bytes);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)).value_or("<error>"), bytes);
    // The cast keeps the low eight bits: 200, 237, then 274 as 18. High bytes are thus covered as
    // well as low ones.
    bytes += static_cast<char>(i * 37 + 200);
  }
}

}  // namespace
}  // namespace scanlume::crypto
