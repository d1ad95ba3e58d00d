// The PostgreSQL product query against a real PostgreSQL 15 server (the "postgres" fixture).

#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/connector/products/pg_source.h"
#include "testing/postgres/source_config.h"

namespace scanlume::products {
namespace {

class ProductQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testpg::server();
    ASSERT_TRUE(found) << found.error().message;
    server_ = *found;
    // Tests run in parallel processes: each has a table of its own.
    table_ = "goods_" + std::to_string(::getpid());
    run("DROP TABLE IF EXISTS " + table_);
    run("CREATE TABLE " + table_ +
        " (barcode text, \"Наименование\" text, price numeric, quantity numeric)");
    run("GRANT SELECT ON " + table_ + " TO PUBLIC");
    run("INSERT INTO " + table_ +
        " VALUES ('4601', 'Молоко', 89.90, 12.5), ('4601', 'Второе', 1, 1),"
        " ('4602', 'Хлеб', NULL, NULL), ('x''; DROP TABLE " +
        table_ + "; --', 'Кавычки', 7, 0)");

    testpg::useAsSource(server_, config_);
    config_.pg_product_sql =
        "SELECT \"Наименование\", price, quantity FROM " + table_ + " WHERE barcode = $1";
  }
  void TearDown() override { run("DROP TABLE IF EXISTS " + table_); }

  void run(const std::string& sql) {
    auto done = testpg::exec(server_, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  std::string lookup(std::string_view barcode) {
    Found found = lookupProductPG(barcode, config_);
    if (!found) return "error: " + found.error().message;
    if (!*found) return "miss";
    return json::write(json::Value((*found)->fields));
  }

  testpg::Server server_;
  std::string table_;
  runtimecfg::RuntimeConfig config_;
};

TEST_F(ProductQuery, FirstRowByColumnNames) {
  EXPECT_EQ(
      lookup("4601"),
      R"({"name":"Молоко","unit":"","retail_price":89.9,"second_price":0,"stock":12.5,"photo_url":""})");
  EXPECT_EQ(
      lookup("4602"),
      R"({"name":"Хлеб","unit":"","retail_price":0,"second_price":0,"stock":0,"photo_url":""})");
  EXPECT_EQ(lookup("4699"), "miss");
}

TEST_F(ProductQuery, BarcodeIsOnlyEverAValue) {
  const std::string hostile = "x'; DROP TABLE " + table_ + "; --";
  EXPECT_EQ(
      lookup(hostile),
      R"({"name":"Кавычки","unit":"","retail_price":7,"second_price":0,"stock":0,"photo_url":""})");
  EXPECT_EQ(lookup("' OR '1'='1"), "miss");
  EXPECT_EQ(lookup("4601'; SELECT 1; --"), "miss");
  // The table is still there.
  EXPECT_NE(lookup("4601"), "miss");
}

TEST_F(ProductQuery, RunsUnderAStatementTimeOut) {
  config_.pg_product_sql =
      "SELECT current_setting('statement_timeout') AS name WHERE $1::text <> ''";
  EXPECT_EQ(
      lookup("4601"),
      R"({"name":"5s","unit":"","retail_price":0,"second_price":0,"stock":0,"photo_url":""})");
}

TEST_F(ProductQuery, Failures) {
  config_.pg_product_sql = "SELECT name FROM no_such_table_here WHERE barcode = $1";
  EXPECT_EQ(lookup("4601"), "error: relation \"no_such_table_here\" does not exist");
  // A query without the barcode cannot answer for it: the server refuses the bound value.
  config_.pg_product_sql = "SELECT 'every barcode' AS name";
  EXPECT_TRUE(lookup("4601").starts_with("error: bind message supplies 1 parameters"))
      << lookup("4601");
  config_.pg_product_sql = "  ";
  EXPECT_EQ(lookup("4601"), "error: pg_product_sql_empty");
  config_.pg_product_sql = "SELECT 1 WHERE $1::text = ''";
  config_.pg_password = "wrong";
  EXPECT_EQ(lookup("4601"),
            "error: password authentication failed for user \"" + config_.pg_user + "\"");
}

}  // namespace
}  // namespace scanlume::products
