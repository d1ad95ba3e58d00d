#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cmd/manager-core/front/test_support.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/test_support.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/store.h"
#include "testing/fake1c/fake1c.h"

namespace scanlume::managercore {
namespace {

using runtimecfg::RuntimeConfig;
namespace fs = std::filesystem;

class PriceTypesTest : public testing::CoreTest {
 protected:
  std::unique_ptr<catalogdb::CatalogStore> catalog() {
    auto store = catalogdb::OpenCatalog(managerstore::CatalogDBPath(dir_.string()));
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }

  // A catalog whose prices name the types "retail" and "promo" (and "Retail", another id).
  void fillCatalog() {
    auto store = catalog();
    api2::Product product = catalogdb::testing::item("a", {"1"});
    product.variants->front().prices = {
        {"retail", "Розница", api2::Decimal{"1.00"}, "RUB", "pcs", ""},
        {"Retail", "Розница", api2::Decimal{"2.00"}, "RUB", "pcs", ""},
        {"promo", "Акция", api2::Decimal{"3.00"}, "RUB", "pcs", ""}};
    auto snapshot = store->BeginSnapshot().value();
    ASSERT_TRUE(snapshot->ApplyPage({product}));
    ASSERT_TRUE(snapshot->Finalize("key", "onec", "retail", 1, 1, "now"));
    ASSERT_TRUE(store->ActivateSnapshot(snapshot.get()));
  }

  json::Value priceTypes() {
    const auto response = get("/api/source/price-types");
    EXPECT_EQ(response.status, 200) << response.body;
    return testing::bodyOf(response);
  }

  RuntimeConfig onDisk() { return configStore_.load().value(); }
};

TEST_F(PriceTypesTest, TheCatalogsSlotsFillAConfigurationWithoutPriceTypes) {
  RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = "pg";
  ASSERT_TRUE(configStore_.save(config));
  fillCatalog();
  ASSERT_TRUE(
      catalog()->SavePriceTypeSlots(testing::ampleLimit(), {.price_type_1_id = "promo",
                                                            .price_type_1_name = "Акция",
                                                            .price_type_2_id = "retail",
                                                            .price_type_2_name = "Розница"}));
  startCore();
  EXPECT_EQ(priceTypes(), json::parse(R"({"items":[{"id":"promo","code":"","name":"Акция"},
      {"id":"Retail","code":"","name":"Розница"},{"id":"retail","code":"","name":"Розница"}],
      "ok":true,"price_type_1_id":"promo","price_type_1_name":"Акция","price_type_2_id":"retail",
      "price_type_2_name":"Розница","show_second_price":true,"source":"local_data_hub"})")
                              .value());
  EXPECT_EQ(onDisk().price_type_1_id, "promo");
  EXPECT_EQ(onDisk().price_type_2_name, "Розница");
}

TEST_F(PriceTypesTest, AChoiceInTheConfigurationIsWrittenToSlotsNeverWritten) {
  RuntimeConfig config = runtimecfg::DefaultConfig();
  config.price_type_2_id = "promo";
  config.price_type_2_name = "Акция";
  ASSERT_TRUE(configStore_.save(config));
  // The DataHub catalog as the connector made it at its start.
  ASSERT_TRUE(catalog());
  startCore();
  const json::Value reply = priceTypes();
  EXPECT_EQ(*reply.find("items"), json::Value::array());
  EXPECT_EQ(*reply.find("price_type_2_id"), json::Value("promo"));
  EXPECT_EQ(catalog()->PriceTypeSlots(testing::ampleLimit()),
            (catalogdb::PriceSlots{.initialised = true,
                                   .price_type_1_id = "",
                                   .price_type_1_name = "",
                                   .price_type_2_id = "promo",
                                   .price_type_2_name = "Акция"}));
}

// The connector owns the DataHub catalog's live file. The core reading the price types or
// saving the slots never settles it: over an empty live file beside the catalog the last swap
// replaced, or with no live file at all, it says the catalog is not to be had and leaves the
// files as they are, for the connector to put the good catalog back.
TEST_F(PriceTypesTest, TheCoreLeavesTheLiveCatalogFileToTheConnector) {
  RuntimeConfig config = runtimecfg::DefaultConfig();
  config.price_type_1_id = "promo";
  ASSERT_TRUE(configStore_.save(config));
  // Twice: the catalog the second swap replaced is kept as the last good one.
  fillCatalog();
  fillCatalog();
  const std::string live = managerstore::CatalogDBPath(dir_.string());
  startCore();
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no live file" : "an empty live file");
    if (missing) {
      fs::remove(live);
    } else {
      std::ofstream(live, std::ios::trunc).flush();
    }
    const auto response = get("/api/source/price-types");
    EXPECT_EQ(response.status, 503) << response.body;
    const auto saved = post("/api/source", R"({"price_type_2_id":"retail"})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(live).parent_path())) {
      // The lock file beside the catalog orders the two programs' moves and writes; it holds
      // nothing of the catalog.
      const std::string name = entry.path().filename().string();
      if (name.starts_with("catalog.db") && name != "catalog.db.lock") names.push_back(name);
    }
    std::ranges::sort(names);
    const std::vector<std::string> untouched =
        missing ? std::vector<std::string>{"catalog.db.last-good"}
                : std::vector<std::string>{"catalog.db", "catalog.db.last-good"};
    EXPECT_EQ(names, untouched);
    if (!missing) {
      EXPECT_EQ(fs::file_size(live), 0u);
    }
  }
  // The connector's open puts the good catalog back.
  std::error_code ignored;
  fs::remove(live, ignored);
  ASSERT_TRUE(catalog());
  EXPECT_EQ(priceTypes().find("items")->asArray().size(), 3u);
}

TEST_F(PriceTypesTest, InHTTPModeTheListComesFromTheStores1CService) {
  auto oneC = fake1c::Service::start().value();
  oneC->addMethod("/price-types", [](const httpserver::Request&) {
    fake1c::Reply reply;
    reply.body = R"({"success":true,"source":"1c","items":[
        {"id":"r","code":"000001","name":"Розничная"}]})";
    return reply;
  });
  RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = "http";
  config.ws_base_url = oneC->url();
  config.price_type_1_id = "r";
  ASSERT_TRUE(configStore_.save(config));
  startCore();
  EXPECT_EQ(priceTypes(), json::parse(R"({"items":[{"id":"r","code":"000001","name":"Розничная"}],
      "ok":true,"price_type_1_id":"r","price_type_1_name":"","price_type_2_id":"",
      "price_type_2_name":"","show_second_price":false,"source":"1c"})")
                              .value());
  // The DataHub catalog is not touched in this mode.
  EXPECT_FALSE(exists("DataHub/catalog.db"));

  oneC->addMethod("/price-types", [](const httpserver::Request&) {
    fake1c::Reply reply;
    reply.body = R"({"success":false})";
    return reply;
  });
  const auto refused = get("/api/source/price-types");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(
      *testing::bodyOf(refused).find("error"),
      json::Value("не удалось получить типы цен из 1С: API price-types returned success=false"));

  config.ws_base_url = "";
  ASSERT_TRUE(configStore_.save(config));
  const auto unset = get("/api/source/price-types");
  EXPECT_EQ(unset.status, 400);
  EXPECT_EQ(*testing::bodyOf(unset).find("error"), json::Value("ws_base_url_empty"));
}

}  // namespace
}  // namespace scanlume::managercore
