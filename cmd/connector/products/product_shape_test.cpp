/*
 * Checks the readings of live replies and rows, and the products and replies built from catalog
 * hits. Most tests compare the whole written JSON, so key order, number form and escaping are
 * checked together with the values. The last test builds each catalog reply in two ways and
 * requires the same bytes from both.
 */
#include "cmd/connector/products/product_shape.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/connector/products/product.h"

namespace scanlume::products {
namespace {

// A missing product becomes the word "miss", which no written object can equal, so one string
// comparison covers both outcomes.
std::string shown(const std::optional<Product>& product) {
  return product ? json::write(json::Value(product->fields)) : "miss";
}

struct ReplyCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique and hold no spaces or punctuation.
  std::string name;
  std::string body;
  std::string want;
};

class PlainReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(PlainReply, ReadsAsTheSourceMeantIt) {
  EXPECT_EQ(shown(parsePlainReply(GetParam().body)), GetParam().want);
}

// What comes out when no key was recognised: all six keys with empty texts and zeros. It is a
// found product, not a miss, and several cases below rest on that difference.
constexpr std::string_view kEmpty =
    R"({"name":"","unit":"","retail_price":0,"second_price":0,"stock":0,"photo_url":""})";

// The cases go from alias matching through misses in JSON and the inner object to key=value lines.
// Note the pairs that differ on purpose: false in "found" is a miss in JSON but not in lines,
// where only a leading "0" counts. The broken JSON at the end has no "=", so read as lines it
// yields no key and gives the empty product.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainReply,
    ::testing::Values(
        ReplyCase{
            "RussianKeysAndDecimalComma",
            R"({"Наименование":"Молоко","Единица":"шт","Цена":"89,90"})",
            R"({"name":"Молоко","unit":"шт","retail_price":89.9,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{
            "EnglishKeysAnyCaseAndNumbers",
            R"({"NAME":" Хлеб ","Unit":"шт","PRICE":45.5,"purchase_price":30,"Quantity":"12","image_url":"http://img/1.jpg"})",
            R"({"name":"Хлеб","unit":"шт","retail_price":45.5,"second_price":30,"stock":12,"photo_url":"http://img/1.jpg"})"},
        ReplyCase{
            "EmptyNamePassesToTheNextAlias", R"({"name":"","product_name":"Сыр"})",
            R"({"name":"Сыр","unit":"","retail_price":0,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{"NullNameEndsTheSearch", R"({"name":null,"product_name":"Сыр"})",
                  std::string(kEmpty)},
        ReplyCase{
            "PriceOfLettersPassesThrough", R"({"name":"A","price":"дорого"})",
            R"({"name":"A","unit":"","retail_price":"дорого","second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{
            "NumberNameWrittenInPlainForm", R"({"name":1234567,"price":1500000})",
            R"({"name":"1.234567e+06","unit":"","retail_price":1500000,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{"OkFalseIsAMiss", R"({"ok":false,"name":"A"})", "miss"},
        ReplyCase{"FoundTextNoIsAMiss", R"({"found":"no","name":"A"})", "miss"},
        ReplyCase{"FoundZeroIsAMiss", R"({"found":0,"name":"A"})", "miss"},
        ReplyCase{"FoundTrueAloneIsAnEmptyProduct", R"({"found":true})", std::string(kEmpty)},
        ReplyCase{
            "InnerProductObjectIsRead",
            R"({"ok":false,"product":{"ok":true,"name":"Кефир","price":"70"}})",
            R"({"name":"Кефир","unit":"","retail_price":70,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{"InnerProductSaysNo", R"({"product":{"found":false,"name":"Кефир"}})", "miss"},
        ReplyCase{"DataIsNotUnwrappedOutsideShtrihM", R"({"data":{"name":"A"}})",
                  std::string(kEmpty)},
        ReplyCase{
            "KeyValueLines", "NAME=Сметана\r\nUNIT=шт\nPrice=120,50\nignored line\n=x\n",
            R"({"name":"Сметана","unit":"шт","retail_price":120.5,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{"KeyValueFoundZeroIsAMiss", "FOUND=0\nNAME=A", "miss"},
        ReplyCase{
            "KeyValueFoundFalseIsNoMiss", "found=false\nname=A",
            R"({"name":"A","unit":"","retail_price":0,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{
            "KeyValueEmptyFoundIsNoMiss", "found=\nname=A",
            R"({"name":"A","unit":"","retail_price":0,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{
            "LaterLineWins", "name=A\nNAME=B",
            R"({"name":"B","unit":"","retail_price":0,"second_price":0,"stock":0,"photo_url":""})"},
        ReplyCase{"BrokenJSONReadsAsLines", R"({"name":"A")", std::string(kEmpty)}),
    [](const auto& info) { return info.param.name; });

// A TextRow cannot hold a null, so a column without a value arrives here as empty text. The search
// passes over it, finds no other price and ends at 0, while "3,5" goes through the decimal comma
// to 3.5.
TEST(NormalizeProductRow, ColumnsByNameNullPriceIsZero) {
  const TextRow row{{"Наименование", "Чай"}, {"PRICE", ""}, {"quantity", "3,5"}};
  EXPECT_EQ(
      shown(normalizeProductRow(row)),
      R"({"name":"Чай","unit":"","retail_price":0,"second_price":0,"stock":3.5,"photo_url":""})");
}

// The values are named variables because isExplicitFalse takes a pointer. The null pointer stands
// for an absent key and the null value for a key that is present but null; both must count as "not
// a no", or replies without "ok" would turn into misses.
TEST(IsExplicitFalse, WordsNumbersAndTexts) {
  const json::Value no("No"), zero(json::Number{"0"}), off(false), yes(true), empty("");
  EXPECT_TRUE(isExplicitFalse(&no));
  EXPECT_TRUE(isExplicitFalse(&zero));
  EXPECT_TRUE(isExplicitFalse(&off));
  EXPECT_FALSE(isExplicitFalse(&yes));
  EXPECT_FALSE(isExplicitFalse(&empty));
  const json::Value null(nullptr);
  EXPECT_FALSE(isExplicitFalse(&null));
  EXPECT_FALSE(isExplicitFalse(nullptr));
}

// Text that is already a JSON number keeps its digits, trailing zeros included, so "89.90" does
// not shrink to 89.9. Forms JSON does not allow are rewritten as numbers, and text that is no
// number is written as a string.
TEST(DecimalNumber, StoredTextStaysUnlessItIsNoJSONNumber) {
  EXPECT_EQ(json::write(decimalNumber("89.90")), "89.90");
  EXPECT_EQ(json::write(decimalNumber("0.000")), "0.000");
  EXPECT_EQ(json::write(decimalNumber(".5")), "0.5");
  EXPECT_EQ(json::write(decimalNumber("5.")), "5");
  EXPECT_EQ(json::write(decimalNumber("+5")), "5");
  EXPECT_EQ(json::write(decimalNumber("abc")), "\"abc\"");
}

// Unlike the live readings, which give 0, a catalog product writes null for a stock that was not
// found. The second price needs both the flag in the hit and the caller's request.
TEST(CatalogProduct, SecondPriceOnlyWhenAskedAndPresent) {
  catalogdb::LookupResult hit{.Found = true,
                              .PriceFound = true,
                              .Name = "Молоко",
                              .Unit = "шт",
                              .RetailPrice = "89.90",
                              .SecondPriceFound = true,
                              .SecondPrice = "80.00",
                              .StockFound = false,
                              .Stock = "",
                              .PhotoSHA256 = std::string(64, 'a'),
                              .PhotoMIME = ""};
  EXPECT_EQ(
      json::write(json::Value(catalogProduct(hit, true).fields)),
      R"({"name":"Молоко","unit":"шт","retail_price":89.90,"second_price":80.00,"stock":null,"photo_url":"/api/store-gateway/v1/images/)" +
          std::string(64, 'a') + "\"}");
  // The same hit is changed for the second half: the second price is still found in it, so the
  // null below comes only from not asking. An empty hash must give an empty photo_url, not a path
  // without a hash.
  hit.PhotoSHA256.clear();
  hit.StockFound = true;
  hit.Stock = "3";
  EXPECT_EQ(
      json::write(json::Value(catalogProduct(hit, false).fields)),
      R"({"name":"Молоко","unit":"шт","retail_price":89.90,"second_price":null,"stock":3,"photo_url":""})");
}

// The reply written straight from a hit is the object built from catalogProduct, written as a
// map, for every kind of stored text.
TEST(CatalogReply, IsTheSortedObjectOfTheCatalogProduct) {
  // The baseline has every part present, so each case below needs to state only what it takes away
  // or replaces.
  const catalogdb::LookupResult plain{.Found = true,
                                      .PriceFound = true,
                                      .Name = "Молоко 3,2%",
                                      .Unit = "шт",
                                      .RetailPrice = "89.90",
                                      .SecondPriceFound = true,
                                      .SecondPrice = "80.00",
                                      .StockFound = true,
                                      .Stock = "12.500",
                                      .PhotoSHA256 = std::string(64, 'a'),
                                      .PhotoMIME = "image/jpeg"};
  struct Case {
    const char* what;
    std::function<void(catalogdb::LookupResult&)> change;
  };
  // A new kind of stored text needs only a row here; the loops below combine it with both settings
  // of the second price and of the source.
  const Case cases[] = {
      {"as stored", [](auto&) {}},
      {"no second price", [](auto& hit) { hit.SecondPriceFound = false; }},
      {"no stock, no photo",
       [](auto& hit) {
         hit.StockFound = false;
         hit.PhotoSHA256.clear();
       }},
      {"texts to escape",
       [](auto& hit) {
         // Mixes markup and quotes, a newline, a control character, two bytes that are never valid
         // UTF-8 and the U+2028 line separator, so both ways of writing must escape or replace
         // each of them alike.
         hit.Name = "<b>\"A&B\"</b>\n\x01 \xff\xfe \u2028";
         hit.Unit = "\\";
         hit.PhotoSHA256 = "a\"<b>";
       }},
      {"decimals outside JSON",
       [](auto& hit) {
         hit.RetailPrice = ".5";
         hit.SecondPrice = "+5";
         hit.Stock = "5.";
       }},
      {"no numbers at all",
       [](auto& hit) {
         // Three different ways of not being usable: letters, no text at all, and "1e999", which
         // is spelled like a JSON number but exceeds the range of a double.
         hit.RetailPrice = "abc";
         hit.SecondPrice = "";
         hit.Stock = "1e999";
       }},
  };
  // Six cases, each with and without the second price and with and without a source, make 24
  // comparisons.
  for (const Case& c : cases) {
    for (const bool second : {true, false}) {
      for (const std::string_view source : {kHubSource, std::string_view()}) {
        SCOPED_TRACE(std::string(c.what) + (second ? ", second price asked" : "") +
                     (source.empty() ? ", no source" : ""));
        // A fresh copy for each round keeps one case's changes from leaking into the next.
        catalogdb::LookupResult hit = plain;
        c.change(hit);
        json::Object built = catalogProduct(hit, second).fields;
        built.set("ok", true);
        // The angle brackets make the barcode pass through escaping too.
        built.set("barcode", "46<01>");
        // An empty source means the key is left out of the reply, not written with an empty text.
        if (!source.empty()) built.set("source", source);
        std::string written;
        appendCatalogReply(written, "46<01>", hit, second, source);
        // The keys were set in another order, so sorting is what makes the two texts comparable;
        // the reply also ends with a newline that the JSON writer does not add.
        EXPECT_EQ(written, json::write(json::Value(built), {.sortKeys = true}) + "\n");
      }
    }
  }
}

}  // namespace
}  // namespace scanlume::products
