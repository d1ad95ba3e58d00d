// The connector started where its DataHub cannot open (a full disk, a folder it cannot use, a
// read-only disk): the DataHub opens once the disk allows, without a restart, and meanwhile the
// lookups answer from what can still be read, or say why not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/connector/front/connector.h"
#include "cmd/connector/front/front.h"
#include "cmd/connector/storegateway/catalog_test_support.h"
#include "cmd/connector/terminals/test_support.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/store.h"
#include "internal/sqlitedriver/database.h"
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

// Starts the connector on the data folder, where its DataHub cannot open, and hands `check` the
// connector and the port it serves on.
void serveWithoutDataHub(const fs::path& dataDir, clock::Clock& clock,
                         const std::function<void(Connector&, std::uint16_t)>& check) {
  // LAN discovery on a port of its own, so tests running at once do not compete for 8096.
  Connector connector({.dataDir = dataDir,
                       .clock = &clock,
                       .lanDiscovery = {.address = "127.0.0.1", .port = 0, .rebind = {}}});
  connector.start();
  ASSERT_EQ(connector.hub.store(), nullptr);
  auto server = httpserver::Server::listen(serverOptions("127.0.0.1:0"), connector.handler());
  ASSERT_TRUE(server) << server.error().message;
  (*server)->start();
  check(connector, (*server)->port());
  (*server)->stop();
}

// The start finds the DataHub refused (`refuse` has made it so), then `allow` lifts that.
void opensOnceTheDiskAllows(const fs::path& dataDir, const std::function<void()>& refuse,
                            const std::function<void()>& allow) {
  clock::ManualClock clock;
  prepareDataFolder(dataDir, clock);
  ASSERT_NO_FATAL_FAILURE(refuse());

  serveWithoutDataHub(dataDir, clock, [&](Connector& connector, std::uint16_t port) {
    std::string detail;
    EXPECT_EQ(statusWithoutToken(port, &detail), 503);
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
    EXPECT_EQ(statusWithoutToken(port, &detail), 401);
    EXPECT_NE(detail.find("gateway_token_required"), std::string::npos) << detail;
  });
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

// A disk the system turned read-only: the DataHub cannot be opened for writing. A catalog left
// whole there (here with its log beside it, as a process that ended without closing it leaves
// it, which is what lets SQLite read it where nothing can be written) answers the lookups read
// only; without one, the lookup says why the DataHub cannot be used instead of blaming a live
// source the store never set up.
class ReadOnlyDataHubTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken = "tok-cc600";

  // The folder as the connector left it, then the disk made read-only; `keepLog`: the catalog
  // with its log and shared-memory file beside it.
  static void prepare(const fs::path& disk, clock::Clock& clock, bool keepLog) {
    const fs::path dataDir = disk / "data";
    ASSERT_NO_FATAL_FAILURE(prepareDataFolder(dataDir, clock));
    terminals::DeviceRegistry devices(dataDir / "devices.json", clock);
    terminals::DeviceRecord terminal;
    terminal.token = std::string(kToken);
    terminal.device_id = "cc600-1";
    terminal.device_type = "cc600";
    ASSERT_NO_FATAL_FAILURE(terminals::testing::addRecord(devices, std::move(terminal)));
    if (keepLog) {
      ASSERT_NO_FATAL_FAILURE(leaveLogBeside(managerstore::CatalogDBPath(dataDir.string())));
    }
    auto readOnly = testsupport::remountReadOnly(disk);
    ASSERT_FALSE(readOnly) << *readOnly;
  }

  // SQLite deletes the log when its last connection closes: copies taken while one is open
  // are put back under their names.
  static void leaveLogBeside(const std::string& path) {
    auto db = sqlite::Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("SELECT count(*) FROM catalog_meta"));
    for (std::string_view suffix : {"-wal", "-shm"}) {
      fs::copy_file(path + std::string(suffix), path + std::string(suffix) + ".kept");
    }
    ASSERT_TRUE(db->close());
    for (std::string_view suffix : {"-wal", "-shm"}) {
      fs::rename(path + std::string(suffix) + ".kept", path + std::string(suffix));
    }
  }

  static httpserver::testing::RawResponse lookup(std::uint16_t port, std::string_view barcode) {
    httpserver::testing::RawConnection connection(port);
    connection.send(
        fmt::format("GET /api/product/{} HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer {}\r\n\r\n",
                    barcode, kToken));
    return connection.read();
  }

  // Starts the connector on a folder prepared on a read-only disk and hands `check` the
  // connector and its port.
  static void onReadOnlyDisk(bool keepLog,
                             const std::function<void(Connector&, std::uint16_t)>& check) {
    auto failed = testsupport::onSmallDisk(8 << 20, [&](const fs::path& disk) {
      clock::ManualClock clock;
      ASSERT_NO_FATAL_FAILURE(prepare(disk, clock, keepLog));
      serveWithoutDataHub(disk / "data", clock, check);
    });
    EXPECT_FALSE(failed) << *failed;
  }
};

TEST_F(ReadOnlyDataHubTest, AWholeCatalogServesTheLookupsReadOnly) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  onReadOnlyDisk(true, [](Connector& connector, std::uint16_t port) {
    httpserver::testing::RawResponse hit = lookup(port, "4601");
    EXPECT_EQ(hit.status, 200) << hit.body;
    // As stored: a catalog read only cannot take the configured price type.
    EXPECT_NE(hit.body.find("\"retail_price\":80.00"), std::string::npos) << hit.body;
    EXPECT_NE(hit.body.find("\"source\":\"manager_data_hub\""), std::string::npos) << hit.body;
    // With no live source set up, the DataHub's miss is the answer.
    httpserver::testing::RawResponse miss = lookup(port, "999");
    EXPECT_EQ(miss.status, 200) << miss.body;
    EXPECT_NE(miss.body.find("\"error\":\"not_found\""), std::string::npos) << miss.body;
    EXPECT_NE(miss.body.find("manager_data_hub"), std::string::npos) << miss.body;
    // The status still says the DataHub itself cannot be used, and why.
    auto status = connector.runtimeState.dataHubStatus();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("manager data hub"), std::string::npos)
        << status.error().message;
  });
}

TEST_F(ReadOnlyDataHubTest, WithoutAReadableCatalogTheLookupSaysWhy) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  onReadOnlyDisk(false, [](Connector& connector, std::uint16_t port) {
    httpserver::testing::RawResponse reply = lookup(port, "4601");
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_NE(reply.body.find("catalog_hub_unavailable: manager data hub"), std::string::npos)
        << reply.body;
    EXPECT_EQ(reply.body.find("pg_product_sql_empty"), std::string::npos) << reply.body;
    auto status = connector.runtimeState.dataHubStatus();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("catalog "), std::string::npos) << status.error().message;
  });
}

}  // namespace
}  // namespace scanlume::connector
