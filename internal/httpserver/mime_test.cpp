#include "internal/httpserver/mime.h"

#include <gtest/gtest.h>

namespace scanlume::httpserver {
namespace {

TEST(MimeTest, TypeByExtensionIgnoresCaseAndKnowsTheWebFormats) {
  struct Case {
    std::string_view extension;
    std::string_view type;
  } cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".JS", "text/javascript; charset=utf-8"},
      {".Png", "image/png"},
      {".webmanifest", "application/manifest+json"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
      {".exe", ""},
      {"", ""},
      {"css", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(contentTypeByExtension(c.extension), c.type) << c.extension;
}

TEST(MimeTest, ExtensionIsTakenFromTheLastPathElement) {
  EXPECT_EQ(fileExtension("web/static/app.js"), ".js");
  EXPECT_EQ(fileExtension("icon.192.png"), ".png");
  EXPECT_EQ(fileExtension("web.d/README"), "");
  EXPECT_EQ(fileExtension("noext"), "");
}

}  // namespace
}  // namespace scanlume::httpserver
