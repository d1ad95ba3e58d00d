/*
 * Checks the lookup by extension, the cutting of an extension from a path and the sniffing of
 * first bytes. The two larger tests loop over a table of cases and print the input of a failing
 * one; EXPECT_EQ lets the remaining cases run on.
 */
#include "internal/httpserver/mime.h"

#include <gtest/gtest.h>

namespace scanlume::httpserver {
namespace {

// The empty results cover an unknown extension, an empty one and one without its leading dot.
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

TEST(MimeTest, SniffingLooksAtTheFirstBytesOnly) {
  using namespace std::string_literals;
  // data is a std::string, and a literal holding a NUL byte needs the s suffix, since it would
  // otherwise end at the first NUL. The MP4 literal is split after \x18 because the f of "ftyp"
  // would be read as one more hex digit.
  struct Case {
    std::string data;
    std::string_view type;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {" \n<!doctype html><html>", "text/html; charset=utf-8"},
      {"<p>price</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"PK\x03\x04"s, "application/zip"},
      {"\xef\xbb\xbfЦена"s, "text/plain; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      // A binary byte past the first 512 is not looked at.
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << c.data;
}

}  // namespace
}  // namespace scanlume::httpserver
