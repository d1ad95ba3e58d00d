#include "cmd/connector/storegateway/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "cmd/connector/storegateway/catalog_test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/managerstore/managerstore.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::storegateway {
namespace {

HubOptions withConfig(Result<runtimecfg::RuntimeConfig> config) {
  HubOptions options;
  options.loadConfig = [config] { return config; };
  return options;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::storeCatalogWith(dir_.path(), testing::wholesalePricedItem());
  }

  std::string retailPrice(Hub& hub) {
    auto hit = hub.catalog()->Lookup("4601");
    EXPECT_TRUE(hit) << hit.error().message;
    return hit ? hit->RetailPrice : "";
  }

  testsupport::TempDir dir_;
};

TEST_F(HubTest, OpensBothAndFollowsTheConfiguredPriceType) {
  runtimecfg::RuntimeConfig config;
  config.price_type_1_id = "RETAIL";
  auto hub = openHub(dir_.path(), withConfig(config));
  ASSERT_TRUE(hub) << hub.error().message;
  ASSERT_TRUE(hub->store());
  EXPECT_EQ(retailPrice(*hub), "89.90");
  EXPECT_TRUE(hub->store()->SourceProfile());
}

TEST_F(HubTest, UnreadableConfigurationLeavesPricesAndSaysNothing) {
  std::vector<std::string> lines;
  log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  auto hub = openHub(dir_.path(), withConfig(fail("config.json: broken")));
  ASSERT_TRUE(hub) << hub.error().message;
  EXPECT_EQ(retailPrice(*hub), "80.00");
  EXPECT_TRUE(lines.empty());
}

// The status takes the catalog's figures from the open catalog, which keeps them as it changes;
// they are those the file gives when counted.
TEST_F(HubTest, StatusHasTheCatalogFiguresTheFileGives) {
  auto hub = openHub(dir_.path(), withConfig(runtimecfg::RuntimeConfig{}));
  ASSERT_TRUE(hub) << hub.error().message;
  api2::Product bread = testing::wholesalePricedItem();
  bread.external_id = "bread";
  bread.revision = 2;
  bread.variants->front().barcodes = std::vector<std::string>{"4602", "4603"};
  ASSERT_TRUE(hub->catalog()->ApplyChanges({bread}, 2));
  auto kept = hubStatus(*hub->store(), hub->catalog());
  auto counted = hub->store()->Status();
  ASSERT_TRUE(kept && counted);
  EXPECT_EQ(kept->catalog.productCount, 2);
  EXPECT_EQ(kept->catalog.barcodeCount, 3);
  EXPECT_EQ(json::encode(kept->catalog), json::encode(counted->catalog));

  ASSERT_TRUE(hub->catalog()->Close());
  auto closed = hubStatus(*hub->store(), hub->catalog());
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::encode(closed->catalog), json::encode(counted->catalog));
}

// A cold start: the catalog does not open at first. A lookup that may wait for it waits for the
// next attempt and is answered once the file opens, with the configured price type applied then.
TEST_F(HubTest, ALookupWaitsForACatalogThatOpensLate) {
  const std::string path = managerstore::CatalogDBPath(dir_.path().string());
  std::filesystem::rename(path, path + ".good");
  // No earlier catalog to serve meanwhile (the empty one the first swap replaced).
  std::filesystem::remove(path + ".last-good");
  std::ofstream(path) << "not a database yet";
  clock::ManualClock clock;
  runtimecfg::RuntimeConfig config;
  config.price_type_1_id = "retail";
  HubOptions options = withConfig(config);
  options.clock = &clock;
  auto hub = openHub(dir_.path(), std::move(options));
  ASSERT_TRUE(hub) << hub.error().message;
  EXPECT_EQ(hub->catalog()->Lookup("4601").error().message, "catalog database is closed");

  std::thread waiting([&] {
    auto hit = hub->catalog()->Lookup("4601", catalogdb::WhileOpening::wait);
    ASSERT_TRUE(hit) << hit.error().message;
    EXPECT_EQ(hit->RetailPrice, "89.90");
  });
  ASSERT_TRUE(clock.waitForSleepers(2));  // the retry's back-off and the lookup
  std::filesystem::rename(path + ".good", path);
  clock.advance(std::chrono::seconds(1));
  waiting.join();
  EXPECT_EQ(retailPrice(*hub), "89.90");
}

// After a cut between a swap's renames only catalog.db.last-good holds the catalog. A status read
// that comes before the connector's open (the manager core polls it from its first moment, and
// the connector's own status reads the file while its catalog is closed) finds no catalog and
// leaves none behind: the open then puts the good one back.
TEST_F(HubTest, AStatusReadBeforeTheOpenLeavesTheCatalogToIt) {
  const std::string path = managerstore::CatalogDBPath(dir_.path().string());
  std::filesystem::rename(path, path + ".last-good");
  {
    auto store = managerstore::OpenManagerStore(dir_.path().string(), clock::systemClock());
    ASSERT_TRUE(store) << store.error().message;
    auto status = (*store)->Status();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_FALSE(status->catalog.ready);
    EXPECT_EQ(status->catalog.productCount, 0);
    EXPECT_EQ(status->catalogBytes, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  auto hub = openHub(dir_.path(), withConfig(runtimecfg::RuntimeConfig{}));
  ASSERT_TRUE(hub) << hub.error().message;
  EXPECT_EQ(retailPrice(*hub), "80.00");
  EXPECT_FALSE(std::filesystem::exists(path + ".last-good"));
  auto status = hubStatus(*hub->store(), hub->catalog());
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->catalog.ready);
  EXPECT_EQ(status->catalog.productCount, 1);
}

TEST(HubFailure, DataHubThatCannotBeMade) {
  testsupport::TempDir dir;
  std::ofstream(dir.file("DataHub")) << "a file where the folder belongs";
  auto hub = openHub(dir.path(), withConfig(runtimecfg::RuntimeConfig{}));
  ASSERT_FALSE(hub);
  EXPECT_TRUE(hub.error().message.starts_with("manager data hub: ")) << hub.error().message;
}

// The hub starts with a catalog that will not open: lookups fail as on a closed catalog, whose
// status says why and that it tries again (the catalog's own tests show it opening later).
TEST(HubFailure, CatalogThatCannotBeOpenedIsTriedAgain) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "DataHub" / "catalog.db");
  auto hub = openHub(dir.path(), withConfig(runtimecfg::RuntimeConfig{}));
  ASSERT_TRUE(hub) << hub.error().message;
  const std::string note = hub->catalog()->Status().LastError;
  EXPECT_TRUE(note.starts_with("catalog could not be opened, next attempt in 1 s: ")) << note;
  auto lookup = hub->catalog()->Lookup("1");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message, "catalog database is closed");
}

// A DataHub that could not be made at start (a file where its folder belongs) is tried again
// every 5 s on the clock, a failed attempt included, and the hub takes it once it opens.
TEST(HubReopenTest, TriesEveryFiveSecondsUntilTheDataHubOpens) {
  using std::chrono::seconds;
  testsupport::TempDir dir;
  std::ofstream(dir.file("DataHub")) << "a file where the folder belongs";
  clock::ManualClock clock;
  HubOptions options = withConfig(runtimecfg::RuntimeConfig{});
  options.clock = &clock;
  Hub hub;
  std::atomic<int> opened{0};
  HubReopen reopen(hub, dir.path(), options, [&] { ++opened; });
  reopen.start();

  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(HubReopen::kEvery);  // an attempt that fails
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(hub.store(), nullptr);
  std::filesystem::remove(dir.file("DataHub"));
  clock.advance(HubReopen::kEvery - seconds(1));
  EXPECT_EQ(clock.sleepers(), 1u);  // no attempt before its 5 s
  clock.advance(seconds(1));
  ASSERT_TRUE(testsupport::eventually([&] { return opened.load() == 1; }));
  EXPECT_NE(hub.store(), nullptr);
  EXPECT_NE(hub.catalog(), nullptr);
}

TEST(HubReopenTest, AStopWhileItWaitsEndsItWithNothingOpened) {
  testsupport::TempDir dir;
  clock::ManualClock clock;
  HubOptions options = withConfig(runtimecfg::RuntimeConfig{});
  options.clock = &clock;
  Hub hub;
  std::atomic<int> opened{0};
  HubReopen reopen(hub, dir.path(), options, [&] { ++opened; });
  reopen.start();
  ASSERT_TRUE(clock.waitForSleepers(1));
  reopen.stop();
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(hub.store(), nullptr);
}

}  // namespace
}  // namespace scanlume::storegateway
