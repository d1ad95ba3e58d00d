/*
 * Checks the exact text of check and error replies by calling the builders directly, with no
 * server involved. Products come from liveProduct, and expected strings are compared whole, so a
 * change in line order, spacing or number form shows up here.
 */
#include "cmd/connector/products/mk500_reply.h"

#include <gtest/gtest.h>

#include "cmd/connector/products/product_shape.h"

namespace scanlume::products {
namespace {

// The price is set after normalizeProductRow, so it reaches the reply in the very form the case
// gives.
Product liveProduct(json::Value price) {
  Product product = normalizeProductRow({{"name", "Молоко"}, {"unit", "шт"}});
  product.fields.set("retail_price", std::move(price));
  return product;
}

TEST(MK500CheckLines, PriceTextFollowsTheSource) {
  struct Case {
    json::Value price;
    json::NumberForm numbers;
    std::string want;
  };
  // Floats take their shortest form, so 100.0 loses its fraction and 1500000.0 gets an exponent,
  // while an exact number keeps its stored digits.
  const Case cases[] = {
      {json::Value(1500000.0), json::NumberForm::float64, "1.5e+06"},
      {json::Value(129.9), json::NumberForm::float64, "129.9"},
      {json::Value(100.0), json::NumberForm::float64, "100"},
      {json::Value(0.00005), json::NumberForm::float64, "5e-05"},
      {json::Value("по запросу"), json::NumberForm::float64, "по запросу"},
      {json::Value(json::Number{"1500000.00"}), json::NumberForm::exact, "1500000.00"},
  };
  for (const Case& c : cases) {
    Product product = liveProduct(c.price);
    product.numbers = c.numbers;
    EXPECT_EQ(mk500CheckLines("4601", &product),
              "OK=1\nFOUND=1\nBARCODE=4601\nNAME=Молоко\nUNIT=шт\nRETAIL_PRICE=" + c.want + "\n");
  }
}

TEST(MK500CheckLines, MissAndInjectedLines) {
  EXPECT_EQ(mk500CheckLines("4601", nullptr), "OK=1\nFOUND=0\nBARCODE=4601\n");
  // The outer spaces are trimmed, then CR and LF each become a space, which gives "10  FOUND=0"
  // within the price line.
  Product product = liveProduct(json::Value(" 10\r\nFOUND=0 "));
  product.fields.set("name", "Молоко\nRETAIL_PRICE=1");
  product.fields.set("unit", "шт\r");
  EXPECT_EQ(mk500CheckLines("4601", &product),
            "OK=1\nFOUND=1\nBARCODE=4601\nNAME=Молоко RETAIL_PRICE=1\nUNIT=шт\nRETAIL_PRICE=10  "
            "FOUND=0\n");
}

TEST(GatewayError, DetailOnOneLineAndAtMost300Bytes) {
  EXPECT_EQ(gatewayErrorLines("device_id_required", nullptr),
            "OK=0\nERROR=device_id_required\nDETAIL=device_id_required\n");
  const Error cause(" источник 1С недоступен:\r\nнет связи ");
  EXPECT_EQ(gatewayErrorDetail("connection_error", &cause),
            "connection_error: источник 1С недоступен:  нет связи");
  // A cause of blanks alone must not leave a dangling ": " behind the code.
  const Error blank("   ");
  EXPECT_EQ(gatewayErrorDetail("connection_error", &blank), "connection_error");

  // The one-byte "a" makes the limit fall inside a letter; without it, 18 + 2 * 141 would fill 300
  // bytes exactly.
  std::string text = "a";
  for (int i = 0; i < 200; ++i) text += "ж";
  const Error longCause(text);
  const std::string detail = gatewayErrorDetail("connection_error", &longCause);
  // "connection_error: a" is 19 bytes; 140 whole two-byte characters follow, not 140 and a half.
  EXPECT_EQ(detail.size(), 299u);
  EXPECT_TRUE(detail.starts_with("connection_error: aжж"));
  EXPECT_TRUE(detail.ends_with("ж"));
}

}  // namespace
}  // namespace scanlume::products
