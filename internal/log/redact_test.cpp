#include "internal/log/redact.h"

#include <gtest/gtest.h>

namespace scanlume::log {
namespace {

TEST(RedactURL, DropsUserInfoAndSecretValues) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://central.example/api/v1/sync", "https://central.example/api/v1/sync"},
      {"http://admin:p%40ss@10.0.0.5:8080/hs/api?x=1", "http://10.0.0.5:8080/hs/api?x=1"},
      {"https://user@host", "https://host"},
      {"https://host/p?token=abc&page=2&Password=x&api%5Fkey=k",
       "https://host/p?token=REDACTED&page=2&Password=REDACTED&api%5Fkey=REDACTED"},
      {"https://central.example/api/connector/manager/device/"
       "rename?connector_id=c&manager_token=0f",
       "https://central.example/api/connector/manager/device/"
       "rename?connector_id=c&manager_token=REDACTED"},
      {"https://host/p?code=123456#token=frag", "https://host/p?code=REDACTED#token=frag"},
      {"https://host/p#frag?token=abc", "https://host/p#frag?token=abc"},
      {"https://host/p?keyboard=1&key=&sig=s",
       "https://host/p?keyboard=1&key=REDACTED&sig=REDACTED"},
      {"https://host/p?token", "https://host/p?token"},
      // A server that splits pairs at ";" sees a token here too.
      {"https://host/p?page=1;token=t&x=2", "https://host/p?page=1;token=REDACTED&x=2"},
      {"https://host/p?to%6Ben=t&pin%=1", "https://host/p?to%6Ben=REDACTED&pin%=1"},
      {"https://host/a@b/c", "https://host/a@b/c"},  // '@' in the path is not user information
      {"postgres://u:pw@db:5432/shop", "postgres://db:5432/shop"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (auto [url, redacted] : cases) EXPECT_EQ(redactURL(url), redacted) << url;
}

TEST(RedactURL, FindsURLsInsideText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(Get "https://u:p@central.example/x?access_token=t1": dial tcp: refused)",
       R"(Get "https://central.example/x?access_token=REDACTED": dial tcp: refused)"},
      {"two HTTP://a:b@h1/?pin=1 and https://h2/?secret=2\tend",
       "two HTTP://h1/?pin=REDACTED and https://h2/?secret=REDACTED\tend"},
      {"xhttps://u:p@h/ stays", "xhttps://u:p@h/ stays"},
      {"no urls here", "no urls here"},
      {R"(error="Get \"https://u:p@h/?token=t\": EOF")",
       R"(error="Get \"https://h/?token=REDACTED\": EOF")"},
  };
  for (auto [text, redacted] : cases) EXPECT_EQ(redactURLsInText(text), redacted) << text;
}

TEST(RedactSecret, ReplacesAKnownSecretAsItIsAndEscaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"bad token t0k/+en", "bad token REDACTED"},
      {"echo t0k%2F%2Ben back", "echo REDACTED back"},
      {"https://u:p@h/?pin=1 t0k/+en", "https://h/?pin=REDACTED REDACTED"},
      {"nothing secret", "nothing secret"},
  };
  for (auto [text, redacted] : cases) EXPECT_EQ(redactSecret(text, "t0k/+en"), redacted) << text;
  EXPECT_EQ(redactSecret("https://u:p@h/ x", ""), "https://h/ x");
}

// However a peer echoes the token back, escaped its own way, decoded as a form, or cut short, no
// usable part of it stays.
TEST(RedactSecret, ReplacesTheSecretInEverySpellingAPeerEchoesAndMostOfIt) {
  constexpr std::string_view kToken = "Tk/+9a7e_Q2x-Lm0Zr8p";  // 20 characters
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"refused Tk%2f%2b9a7e_Q2x-Lm0Zr8p", "refused REDACTED"},
      {"refused Tk%2F%2b9a7e%5fQ2x-Lm0Zr8p.", "refused REDACTED."},
      {"refused %54k/+9a7e_Q2x-Lm0Zr8p", "refused REDACTED"},
      {"token Tk/ 9a7e_Q2x-Lm0Zr8p unknown", "token REDACTED unknown"},
      {"token Tk%2F 9a7e_Q2x-Lm0Zr8 unknown", "token REDACTED unknown"},
      {"token Tk/+9a7e_Q2x-Lm0Z... unknown", "token REDACTED... unknown"},
      {"token Tk/+9a7e_Q2 unknown", "token REDACTED unknown"},
      {"detail=manager_not_authorized&token=Tk%2F%2B9a7e_Q2x-Lm",
       "detail=manager_not_authorized&token=REDACTED"},
      // Less than half of it, or a few of its characters, give nothing away.
      {"token Tk/+9a7e_ unknown", "token Tk/+9a7e_ unknown"},
      {"Tk/ and Tk", "Tk/ and Tk"},
  };
  for (auto [text, redacted] : cases) EXPECT_EQ(redactSecret(text, kToken), redacted) << text;
  // A short secret only whole: its letters alone are no secret.
  EXPECT_EQ(redactSecret("to tok, tok%2b", "tok+"), "to tok, REDACTED");
}

// A peer may write the token through a JSON writer, an HTML page, a URL once too often or
// base64, and an administrator reading the log undoes any of them at once.
TEST(RedactSecret, ReplacesTheSecretThroughEveryEncodingAPeerMayHaveAdded) {
  constexpr std::string_view kToken = "Tk/+9a7e_Q2x-Lm0Zr8p";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(refused Tk\/\u002b9a7e_Q2x-Lm0Zr8p)", "refused REDACTED"},
      {R"(refused "Tk\/\u002B9a7e\u005fQ2x-Lm0Zr8p")", R"(refused "REDACTED")"},
      {"refused Tk&#47;&#43;9a7e_Q2x-Lm0Zr8p", "refused REDACTED"},
      {"<p>Tk&#x2F;&#X2b;9a7e&#0095;Q2x-Lm0Z</p>", "<p>REDACTED</p>"},
      {"refused Tk%252F%252B9a7e_Q2x-Lm0Zr8p", "refused REDACTED"},
      {"refused Tk%25252f%2b9a7e%255FQ2x-Lm0Zr8p", "refused REDACTED"},
      // A text that is JSON is read as JSON first, escapes that make escapes included.
      {R"({"detail":"x","message":"Tk\/\u00252B9a7e_Q2x-Lm0Zr8p refused"})",
       R"({"detail":"x","message":"REDACTED refused"})"},
      {R"([{"Tk\/+9a7e_Q2x-Lm0Zr8p": 1}, "see https:\/\/u:p@h\/?token=t"])",
       R"([{"REDACTED":1},"see https://h/?token=REDACTED"])"},
  };
  for (auto [text, redacted] : cases) EXPECT_EQ(redactSecret(text, kToken), redacted) << text;
  // JSON that holds no secret comes back as it was, white space and escapes included.
  constexpr std::string_view kPlain = R"({ "detail": "a\/b \u003c" })";
  EXPECT_EQ(redactSecret(kPlain, kToken), kPlain);
}

// Base64 of the token alone, or of a text holding it, whose encoding of the token's bytes
// depends on where in a group of three they begin.
TEST(RedactSecret, ReplacesTheSecretInBase64AtEveryAlignment) {
  constexpr std::string_view kToken = "Tk?9a>e_Q2x~Lm0Zr8p~";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"auth VGs/OWE+ZV9RMnh+TG0wWnI4cH4= refused", "auth REDACTED refused"},
      {"auth VGs/OWE+ZV9RMnh+TG0wWnI4cH4 refused", "auth REDACTED refused"},
      {"auth=VGs_OWE-ZV9RMnh-TG0wWnI4cH4", "auth=REDACTED"},
      {"auth=VGs%2FOWE%2BZV9RMnh%2BTG0wWnI4cH4%3D", "auth=REDACTED"},
      // "token=x" + token + "&x=1", then "token=xy" + token, URL-safe and unpadded: the edge
      // characters also carry bits of the bytes beside the token.
      {"dG9rZW49eFRrPzlhPmVfUTJ4fkxtMFpyOHB+Jng9MQ==", "dG9rZW49eFREDACTEDJng9MQ=="},
      {"dG9rZW49eHlUaz85YT5lX1EyeH5MbTBacjhwfg", "dG9rZW49eHlREDACTED"},
      // "Bearer " + token, its first half.
      {"QmVhcmVyIFRrPzlhPmVfUTJ4", "QmVhcmVyIFREDACTED"},
  };
  for (auto [text, redacted] : cases) EXPECT_EQ(redactSecret(text, kToken), redacted) << text;
  // A short secret's base64 is no more a secret than its few letters.
  EXPECT_EQ(redactSecret("dG9r dG9rKw==", "tok+"), "dG9r dG9rKw==");
}

}  // namespace
}  // namespace scanlume::log
