/*
 * Checks the Shtrih-M reply contract through its public functions. A table of reply bodies runs
 * through one parameterised test, which compares the outcome word and a single text made from the
 * result. Separate tests cover what the diagnostics keep when a reading stops early, and which
 * JSON values count as numbers.
 */
#include "cmd/connector/products/shtrihm.h"

#include <gtest/gtest.h>

namespace scanlume::products {
namespace {

// One row of the table. The outcome is checked beside the text because several refusals share an
// outcome, and an error text alone does not show which word was set.
struct ShtrihMCase {
  std::string name;
  std::string body;
  std::string outcome;
  std::string want;  // the product as JSON, "miss", or the error text
};

class ShtrihMReply : public ::testing::TestWithParam<ShtrihMCase> {};

// Folds the three possible results into one string, so that a row needs a single expected value
// whichever way the reading ends.
TEST_P(ShtrihMReply, FollowsTheContract) {
  const ShtrihMReading reading = parseShtrihMReply(GetParam().body);
  EXPECT_EQ(reading.outcome, GetParam().outcome);
  std::string got;
  if (!reading.product) {
    // The error must be ruled out first: the result may be dereferenced only when it holds a
    // value, and that value may itself be empty.
    got = reading.product.error().message;
  } else if (!*reading.product) {
    got = "miss";
  } else {
    // Comparing the written JSON also pins the order of the fields and the nulls, not just the
    // values.
    got = json::write(json::Value((*reading.product)->fields));
  }
  EXPECT_EQ(got, GetParam().want);
}

// Repeated here because the constant in shtrihm.cpp sits in an unnamed namespace and cannot be
// reached. A change to that text has to be made in both places.
const std::string kContract = "ошибка контракта HTTP-источника 1С: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ShtrihMReply,
    ::testing::Values(
        ShtrihMCase{
            "Found",
            R"({"success":true,"found":true,"price_found":true,"name":" Молоко ","unit":"шт","retail_price":89.90,"second_price_found":true,"second_price":80,"stock":5,"photo_url":"p"})",
            "found",
            R"({"name":"Молоко","unit":"шт","retail_price":89.9,"second_price":80,"stock":null,"photo_url":"p"})"},
        ShtrihMCase{
            "DataIsUnwrapped",
            R"({"data":{"success":true,"found":true,"price_found":true,"retail_price":1500000}})",
            "found",
            R"({"name":"","unit":"","retail_price":1500000,"second_price":null,"stock":null,"photo_url":""})"},
        ShtrihMCase{"ResultIsUnwrapped", R"({"result":{"success":true,"found":false}})",
                    "not_found", "miss"},
        ShtrihMCase{
            "SecondPriceFlagAsTextMeansNone",
            R"({"success":true,"found":true,"price_found":true,"retail_price":10,"second_price_found":"true","second_price":"x"})",
            "found",
            R"({"name":"","unit":"","retail_price":10,"second_price":null,"stock":null,"photo_url":""})"},
        ShtrihMCase{"NotAnObject", "[1]", "source_error", "некорректный JSON HTTP-сервиса 1С"},
        ShtrihMCase{"Broken", R"({"success":)", "source_error",
                    "некорректный JSON HTTP-сервиса 1С"},
        ShtrihMCase{"TwoValues", R"({"success":true} {"found":true})", "source_error",
                    "некорректный JSON HTTP-сервиса 1С: лишние данные"},
        ShtrihMCase{"TrailingWhiteSpaceIsFine", "{\"success\":true,\"found\":false}\n\t ",
                    "not_found", "miss"},
        ShtrihMCase{"Null", "null", "source_error", "пустой JSON HTTP-сервиса 1С"},
        ShtrihMCase{"SuccessMissing", R"({"found":true})", "source_error",
                    kContract + "поле success отсутствует или имеет неверный тип"},
        ShtrihMCase{"SourceErrorWithCode",
                    R"({"success":false,"error":"db_locked","message":"  База   занята "})",
                    "source_error", "ошибка источника 1С (db_locked): База занята"},
        ShtrihMCase{"SourceErrorWithoutTexts", R"({"success":false})", "source_error",
                    "ошибка источника 1С: HTTP-сервис Штрих-М вернул ошибку"},
        ShtrihMCase{"FoundAsText", R"({"success":true,"found":"true"})", "source_error",
                    kContract + "поле found отсутствует или имеет неверный тип"},
        ShtrihMCase{"PriceFoundMissing", R"({"success":true,"found":true})", "price_missing",
                    kContract + "поле price_found отсутствует или имеет неверный тип"},
        ShtrihMCase{"PriceNotFound", R"({"success":true,"found":true,"price_found":false})",
                    "price_missing", "Цена не установлена"},
        ShtrihMCase{"RetailPriceNull",
                    R"({"success":true,"found":true,"price_found":true,"retail_price":null})",
                    "price_missing", kContract + "отсутствует retail_price"},
        ShtrihMCase{"RetailPriceAsText",
                    R"({"success":true,"found":true,"price_found":true,"retail_price":"89.90"})",
                    "invalid_price", "некорректная retail_price: тип=string значение=89.90"},
        ShtrihMCase{
            "SecondPriceMissing",
            R"({"success":true,"found":true,"price_found":true,"retail_price":1,"second_price_found":true})",
            "invalid_price", kContract + "second_price_found=true, но second_price отсутствует"},
        ShtrihMCase{
            "SecondPriceNotANumber",
            R"({"success":true,"found":true,"price_found":true,"retail_price":1,"second_price_found":true,"second_price":[1]})",
            "invalid_price", "некорректная second_price: тип=array значение=[1]"}),
    [](const auto& info) { return info.param.name; });

// The outcome is not looked at here, only the traces left for the log line by two replies that
// fail at different steps.
TEST(ShtrihMDiagnostics, KeepWhatWasReadBeforeTheFailure) {
  const ShtrihMReading reading = parseShtrihMReply(
      R"({"success":true,"found":true,"name":"Молоко","price_found":true,"retail_price":"abc"})");
  EXPECT_EQ(reading.diagnostics.success, "true");
  EXPECT_EQ(reading.diagnostics.found, "true");
  EXPECT_EQ(reading.diagnostics.price_found, "true");
  EXPECT_EQ(reading.diagnostics.name, "Молоко");
  // The type and value are recorded before the number check, so the text "abc" is kept although it
  // is refused as a price.
  EXPECT_TRUE(reading.diagnostics.retail_price_present);
  EXPECT_EQ(reading.diagnostics.retail_price_type, "string");
  EXPECT_EQ(reading.diagnostics.retail_price_value, "abc");

  // The number 1 is not a boolean, so the reading stops at found. That field keeps its initial
  // "missing", which thus covers a mistyped flag as well as an absent one, and the price fields
  // are never reached.
  const ShtrihMReading early = parseShtrihMReply(R"({"success":true,"found":1})");
  EXPECT_EQ(early.diagnostics.success, "true");
  EXPECT_EQ(early.diagnostics.found, "missing");
  EXPECT_EQ(early.diagnostics.retail_price_type, "missing");
}

TEST(NumberValue, OnlyFiniteJSONNumbers) {
  // 1e400 is valid JSON but beyond the largest double, about 1.8e308. The text "12.50" has the
  // same digits as the number, so only its JSON kind can make the difference.
  const json::Value number(json::Number{"12.50"}), huge(json::Number{"1e400"}), text("12.50");
  EXPECT_EQ(numberValue(&number), 12.5);
  EXPECT_FALSE(numberValue(&huge));
  EXPECT_FALSE(numberValue(&text));
  // A null pointer is what find() gives for an absent member, so it must be accepted and yield no
  // number.
  EXPECT_FALSE(numberValue(nullptr));
}

}  // namespace
}  // namespace scanlume::products
