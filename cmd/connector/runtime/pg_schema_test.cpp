// pg_schema against a real PostgreSQL 15 server (the "postgres" fixture).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "cmd/connector/runtime/commands.h"
#include "testing/postgres/source_config.h"

namespace scanlume::runtime {
namespace {

class PgSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = testpg::server();
    ASSERT_TRUE(found) << found.error().message;
    server_ = *found;
    // Other tests share the database: the tables here carry this process's id, and the second
    // is made first so that the result's order is the command's own.
    const std::string suffix = std::to_string(::getpid());
    first_ = "sync_a_" + suffix;
    second_ = "sync_b_" + suffix;
    run("DROP TABLE IF EXISTS " + first_ + ", " + second_);
    run("CREATE TABLE " + second_ + " (id integer, \"Цена\" numeric(12,2))");
    run("CREATE TABLE " + first_ + " (barcode text, name varchar(80), added timestamptz)");
    // The schema lists only what the signed-in user may use.
    run("GRANT SELECT ON " + first_ + ", " + second_ + " TO PUBLIC");

    testpg::useAsSource(server_, config_);
  }
  void TearDown() override { run("DROP TABLE IF EXISTS " + first_ + ", " + second_); }

  void run(const std::string& sql) {
    auto done = testpg::exec(server_, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  testpg::Server server_;
  std::string first_;
  std::string second_;
  runtimecfg::RuntimeConfig config_;
};

TEST_F(PgSchema, ListsTheTablesOfSchemaPublicSortedWithTheirColumnsInOrder) {
  auto schema = pgSchema(config_);
  ASSERT_TRUE(schema) << schema.error().message;
  const json::Array& tables = schema->find("tables")->asArray();
  std::vector<std::string> names;
  for (const json::Value& table : tables) names.push_back(table.find("name")->asString());
  EXPECT_TRUE(std::ranges::is_sorted(names));

  auto tableNamed = [&](const std::string& name) -> std::string {
    for (const json::Value& table : tables) {
      if (table.find("name")->asString() == name) return json::write(table);
    }
    return "missing";
  };
  EXPECT_EQ(tableNamed(first_),
            R"({"name":")" + first_ +
                R"(","cols":["barcode","name","added"],)"
                R"("types":["text","character varying","timestamp with time zone"]})");
  EXPECT_EQ(tableNamed(second_),
            R"({"name":")" + second_ + R"(","cols":["id","Цена"],"types":["integer","numeric"]})");
}

TEST_F(PgSchema, ConnectionFailuresAreTheClientsText) {
  config_.pg_password = "wrong";
  auto refused = pgSchema(config_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("password"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace scanlume::runtime
