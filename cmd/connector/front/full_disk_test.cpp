// The connector started where its DataHub cannot open (a full disk, a folder it cannot use):
// the DataHub opens once the disk allows, without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/connector/front/connector.h"
#include "cmd/connector/front/front.h"
#include "cmd/connector/storegateway/catalog_test_support.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/store.h"
#include "testing/support/eventually.h"
#include "testing/support/small_disk.h"
#include "testing/support/temp_dir.h"

namespace scanlume::connector {
namespace {

namespace fs = std::filesystem;

// A catalog the store's 1C system pushed before, with the main price taken from the wholesale
// list; the configuration names the retail one.
void prepareDataFolder(const fs::path& dataDir, clock::Clock& clock) {
  storegateway::testing::storeCatalogWith(dataDir, storegateway::testing::wholesalePricedItem());
  if (::testing::Test::HasFatalFailure()) return;
  runtimecfg::RuntimeConfig config;
  config.price_type_1_id = "retail";
  ASSERT_TRUE(runtimecfg::ConfigStore(dataDir, clock).save(config));
}

int statusWithoutToken(std::uint16_t port, std::string* detail) {
  httpserver::testing::RawConnection connection(port);
  connection.send("GET /api/store-gateway/v1/status HTTP/1.1\r\nHost: h\r\n\r\n");
  httpserver::testing::RawResponse reply = connection.read();
  *detail = reply.body;
  return reply.status;
}

// The start finds the DataHub refused (`refuse` has made it so), then `allow` lifts that.
void opensOnceTheDiskAllows(const fs::path& dataDir, const std::function<void()>& refuse,
                            const std::function<void()>& allow) {
  clock::ManualClock clock;
  prepareDataFolder(dataDir, clock);
  ASSERT_NO_FATAL_FAILURE(refuse());

  // LAN discovery on a port of its own, so tests running at once do not compete for 8096.
  Connector connector({.dataDir = dataDir,
                       .clock = &clock,
                       .lanDiscovery = {.address = "127.0.0.1", .port = 0, .rebind = {}}});
  connector.start();
  ASSERT_EQ(connector.hub.store(), nullptr);
  auto server = httpserver::Server::listen(serverOptions("127.0.0.1:0"), connector.handler());
  ASSERT_TRUE(server) << server.error().message;
  (*server)->start();
  std::string detail;
  EXPECT_EQ(statusWithoutToken((*server)->port(), &detail), 503);
  EXPECT_NE(detail.find("manager_data_hub_unavailable"), std::string::npos) << detail;

  // Not before 5 s have passed since the start's attempt.
  clock.advance(std::chrono::seconds(4));
  allow();
  EXPECT_EQ(connector.hub.store(), nullptr);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        clock.advance(std::chrono::seconds(1));
        return connector.hub.store() != nullptr;
      },
      testsupport::kPatience, std::chrono::milliseconds(50)));

  ASSERT_NE(connector.hub.catalog(), nullptr);
  // What the start does with an open DataHub: the configured price type applied, the
  // gateway's work started (its price-slot check records the price types it has seen).
  auto hit = connector.hub.catalog()->Lookup("4601");
  ASSERT_TRUE(hit) << hit.error().message;
  EXPECT_EQ(hit->RetailPrice, "89.90");
  EXPECT_TRUE(testsupport::eventually(
      [&] { return fs::exists(dataDir / "DataHub" / "price-slots.signature"); }));
  EXPECT_EQ(statusWithoutToken((*server)->port(), &detail), 401);
  EXPECT_NE(detail.find("gateway_token_required"), std::string::npos) << detail;
  (*server)->stop();
}

TEST(FullDiskStartTest, TheDataHubOpensOnceTheDiskHasRoomAgain) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  auto failed = testsupport::onSmallDisk(8 << 20, [](const fs::path& disk) {
    opensOnceTheDiskAllows(
        disk / "data", [&] { ASSERT_TRUE(testsupport::fillDisk(disk / "ballast")); },
        [&] { fs::remove(disk / "ballast"); });
  });
  EXPECT_FALSE(failed) << *failed;
}

// The same wherever the test runs: a file where the DataHub folder belongs keeps it from
// opening, as a disk that refuses writes would.
TEST(FullDiskStartTest, TheDataHubOpensOnceItsFolderCanBeUsed) {
  testsupport::TempDir dir;
  const fs::path hub = dir.path() / "DataHub";
  opensOnceTheDiskAllows(
      dir.path(),
      [&] {
        fs::rename(hub, dir.path() / "DataHub.kept");
        std::ofstream(hub) << "a file where the folder belongs";
      },
      [&] {
        fs::remove(hub);
        fs::rename(dir.path() / "DataHub.kept", hub);
      });
}

}  // namespace
}  // namespace scanlume::connector
