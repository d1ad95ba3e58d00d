/*
 * Checks the source's text helpers, the building of the product address and the escaping of raw
 * barcodes against exact expected strings. Each case makes its configuration in memory, so no
 * service, database or file is needed. Several address cases change one configuration step by
 * step, so the order of their statements matters.
 */
#include "cmd/connector/products/source_text.h"

#include <gtest/gtest.h>

#include "cmd/connector/products/http_source.h"
#include "cmd/connector/products/source_url.h"

namespace scanlume::products {
namespace {

// Folds a value or an error into one string, so that refusals are compared with EXPECT_EQ like
// results.
std::string decoded(std::string_view body) {
  auto text = decodeSourceBody(body);
  return text ? *text : "error: " + text.error().message;
}

TEST(DecodeSourceBody, EncodingsAndWrappers) {
  // White space stands on both sides of the mark, so one trim would not be enough.
  EXPECT_EQ(decoded("  \xEF\xBB\xBF  name=A \n"), "name=A");
  // "A=б" in UTF-16 with each byte order mark.
  EXPECT_EQ(decoded(std::string("\xFF\xFE"
                                "A\0=\0\x31\x04",
                                8)),
            "A=б");
  // The length is given because the text contains zero bytes, at which a plain C string would end:
  // two bytes of mark and three characters of two bytes each make 8.
  EXPECT_EQ(decoded(std::string("\xFE\xFF\0A\0=\x04\x31", 8)), "A=б");
  EXPECT_EQ(decoded(std::string("\xFF\xFE"
                                "A\0=",
                                5)),
            "error: odd UTF-16 byte length");
  // An unpaired surrogate becomes U+FFFD.
  EXPECT_EQ(decoded(std::string("\xFF\xFE\x00\xD8"
                                "A\0",
                                6)),
            "\xEF\xBF\xBD"
            "A");
  // The JSON escape turns into a byte order mark only after parsing, so the mark and the spaces
  // are removed from the string's content.
  EXPECT_EQ(decoded(R"("\ufeff {\"name\":\"A\"} ")"), R"({"name":"A"})");
  // The body opens with a quote that is never closed, so it is no JSON string and stays unchanged.
  EXPECT_EQ(decoded(R"("not closed)"), R"("not closed)");
}

TEST(ClipText, FoldsSpaceAndCutsAtCharacters) {
  EXPECT_EQ(clipText("  a \n\t b  ", 10), "a b");
  EXPECT_EQ(clipText("abcdef", 3), "abc…");
  // The limit counts bytes and each of these letters takes two, so 3 bytes leave room for one
  // letter.
  EXPECT_EQ(clipText("абв", 3), "а…");  // never half a character
  EXPECT_EQ(clipText("ab", 0), "a…");
}

TEST(RedactURL, DropsUserInfoAndCredentialValues) {
  // The rebuilt query is sorted by byte value, which puts the capital "Token" first. The port, the
  // path, the harmless "page" and the fragment survive.
  EXPECT_EQ(redactURL("http://user:pw@host:81/p/?page=2&password=x&sign_key=y&Token=z&key=k#f"),
            "http://host:81/p/?Token=REDACTED&key=REDACTED&page=2&password=REDACTED&sign_key="
            "REDACTED#f");
  // The plus is decoded to a space and encoded as a plus again, so only the order of the
  // parameters changes.
  EXPECT_EQ(redactURL("https://host/hs/x?b=2&a=1+2"), "https://host/hs/x?a=1+2&b=2");
  // The three refusals have different causes: a space in the host, a letter in the port and a
  // broken escape in the path.
  EXPECT_EQ(redactURL("http://ho st/"), "invalid_url");
  EXPECT_EQ(redactURL("http://host:8x/"), "invalid_url");
  EXPECT_EQ(redactURL("http://host/a%zz"), "invalid_url");
}

runtimecfg::RuntimeConfig withSource(json::Object source) {
  runtimecfg::RuntimeConfig config;
  config.bundle.payload.source = std::move(source);
  return config;
}

TEST(SourceTimeout, ReadsClampsAndFallsBack) {
  using std::chrono::milliseconds;
  EXPECT_EQ(sourceTimeout(runtimecfg::RuntimeConfig{}), milliseconds(8000));
  // Values outside the range move to its nearest end, while unreadable ones below give the default
  // of 8000.
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", 10}})), milliseconds(50));
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", 120000}})), milliseconds(60000));
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", 2500}})), milliseconds(2500));
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", " +3000 "}})), milliseconds(3000));
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", "abc"}})), milliseconds(8000));
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", 2500.5}})), milliseconds(8000));
  // A number of a million or more prints in exponent form and does not read.
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", 1000000}})), milliseconds(8000));
  EXPECT_EQ(sourceTimeout(withSource({{"ws_timeout_ms", true}})), milliseconds(8000));
}

TEST(SourceConfigurationName, DefaultsToRetail) {
  runtimecfg::RuntimeConfig config;
  EXPECT_EQ(sourceConfigurationName(config), "retail23");
  config.source_configuration = " ShtrihM52 ";
  EXPECT_EQ(sourceConfigurationName(config), "shtrihm52");
}

// The "invalid: " prefix brings the valid flag into the compared string, so each expected address
// also asserts that flag.
std::string address(std::string_view barcode, const runtimecfg::RuntimeConfig& config) {
  auto built = productAddress(barcode, config);
  if (!built) return "error: " + built.error().message;
  return (built->valid ? "" : "invalid: ") + built->url;
}

TEST(ProductAddress, TemplateBarcodeAndPriceTypes) {
  runtimecfg::RuntimeConfig config;
  EXPECT_EQ(address("1", config), "error: ws_base_url_empty");
  config.ws_endpoint_template = "https://other/x?code={barcode}";
  // Even a complete address in the template does not make up for a missing base URL.
  EXPECT_EQ(address("1", config), "error: ws_base_url_empty");

  // The spaces and trailing slashes around the base go, while its user information stays in the
  // address. In the default query the barcode is form-encoded: a space becomes "+" and "&" becomes
  // "%26".
  config.ws_base_url = " http://user:pw@1c.local/base// ";
  config.ws_endpoint_template.clear();
  EXPECT_EQ(address("a b&c", config),
            "http://user:pw@1c.local/base/hs/scanlume/product?barcode=a+b%26c");

  // An absolute template replaces the base address. The first price type is added trimmed and the
  // query is sorted; the second appears only once show_second_price is on.
  config.ws_endpoint_template = "https://other/x?code={barcode}&z=1";
  config.price_type_1_id = " retail ";
  config.price_type_2_id = "opt";
  EXPECT_EQ(address("46", config), "https://other/x?code=46&price_type_1=retail&z=1");
  config.bundle.payload.settings = json::Object{{"show_second_price", true}};
  EXPECT_EQ(address("46", config),
            "https://other/x?code=46&price_type_1=retail&price_type_2=opt&z=1");
}

TEST(ProductAddress, RawBarcodeCannotReshapeTheURL) {
  runtimecfg::RuntimeConfig config;
  config.ws_base_url = "http://1c.local";
  // In the path, "/", "?" and "#" from the barcode must not open a new segment, query or fragment.
  // "Ж" is escaped in the finished address, although escapeRawBarcode alone leaves it as it is.
  config.ws_endpoint_template = "/hs/scanlume/product/{barcode_raw}?token=t";
  EXPECT_EQ(address("../a?b#c%d&e f\x01Ж+", config),
            "http://1c.local/hs/scanlume/product/..%2Fa%3Fb%23c%25d%26e%20f%01%D0%96+?token=t");
  config.ws_endpoint_template = "/p?code={barcode_raw}";
  // The "&" and "=" stay inside the value of "code", so the barcode cannot add a token parameter.
  EXPECT_EQ(address("x&token=stolen", config), "http://1c.local/p?code=x%26token%3Dstolen");
}

TEST(EscapeRawBarcode, LeavesOrdinaryCharacters) {
  EXPECT_EQ(escapeRawBarcode("4601234567890"), "4601234567890");
  EXPECT_EQ(escapeRawBarcode("A-1.b_2~Ж"), "A-1.b_2~Ж");
  // The no-break space counts as white space and takes two bytes, each of which is escaped.
  EXPECT_EQ(escapeRawBarcode("a\\b\u00A0c"), "a%5Cb%C2%A0c");
  EXPECT_EQ(escapeRawBarcode(".."), "%2E%2E");
  // Three dots have no special meaning in a path, unlike one or two.
  EXPECT_EQ(escapeRawBarcode("..."), "...");
}

}  // namespace
}  // namespace scanlume::products
