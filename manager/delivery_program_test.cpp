// The store paired with the cloud delivery service through the built manager, beside the real
// manager core and connector that read the binding it writes: what the manager's page does is
// what the other two programs then act on.

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "manager/program_test_support.h"
#include "testing/fakedelivery/catalog.h"
#include "testing/fakedelivery/pairing.h"
#include "testing/fakedelivery/service.h"
#include "testing/storesystem/store_system.h"
#include "testing/support/eventually.h"

namespace scanlume::manager {
namespace {

constexpr std::string_view kCatalogPrefix = "/api/corvel-manager/catalog/";

// One product as the store's 1C system pushes it.
json::Value product(std::int64_t revision) {
  return json::Value::object(
      {{"external_id", "item-1"},
       {"revision", revision},
       {"name", "Молоко"},
       {"base_unit", "шт"},
       {"images", json::Value::array()},
       {"variants",
        json::Value::array({json::Value::object(
            {{"characteristic_id", ""},
             {"barcodes", json::Value::array({"4600000000017"})},
             {"prices", json::Value::array({json::Value::object({{"price_type_id", "000000001"},
                                                                 {"price_type", "Розничная"},
                                                                 {"value", "89.90"},
                                                                 {"currency", "RUB"}})})}})})}});
}

struct DeliveryPairingProgram : ManagerBesideConnector {
  std::unique_ptr<fakedelivery::Service> delivery = fakedelivery::Service::start().value();
  fakedelivery::PairingEndpoints pairing{*delivery};
  fakedelivery::StoreEndpoints delivered{*delivery};
  storesystem::StoreSystem store{connectorPort};
  std::filesystem::path binding = dataFolder / "corvel-delivery-binding.json";

  // The store's 1C system pushes a change of its catalog to the connector.
  void pushDelta(std::int64_t revision) {
    store.post("catalog/delta",
               json::Value::object({{"current_revision", revision},
                                    {"items", json::Value::array({product(revision)})}}));
  }
  // The connector's upload state as its store gateway status shows it.
  json::Value uploadState() {
    auto status = json::parse(store.call("GET", "status").body);
    const json::Value* hub = status ? status->find("hub") : nullptr;
    const json::Value* state = hub ? hub->find("server_catalog") : nullptr;
    return state ? *state : json::Value();
  }
  // Whether the delivery service has taken the delta of that revision from the connector.
  bool deliveredDelta(std::int64_t revision) const {
    for (const fakedelivery::CatalogChange& change : delivered.changes()) {
      if (change.mode == "delta" && change.currentRevision == revision) return true;
    }
    return false;
  }
  std::size_t catalogCalls() const {
    std::size_t count = 0;
    for (const fakedelivery::Call& call : delivery->calls()) {
      count += call.path.starts_with(kCatalogPrefix) ? 1 : 0;
    }
    return count;
  }
  std::string coreStatus() const { return call("GET", "/api/status").body; }
};

TEST_F(DeliveryPairingProgram, TheConnectorAndTheCoreDeliverWhileTheManagerKeepsTheStoreBound) {
  settings["SCANLUME_DELIVERY_URL"] = delivery->url();
  ASSERT_NO_FATAL_FAILURE(startConnector());
  auto manager = start();
  ASSERT_TRUE(manager->waitUntilListening(port));
  CoreCleanup cleanup{corePort};
  ASSERT_NO_FATAL_FAILURE(openPage());

  // The store's 1C system pairs with the connector's store gateway through a window the page
  // opened at the core.
  auto window = json::parse(
      call("POST", "/api/store-gateway/pairing", R"({"provider":"1c","configuration":"retail23"})")
          .body);
  ASSERT_TRUE(window && window->find("code")) << (window ? json::write(*window) : "no JSON");
  ASSERT_NO_FATAL_FAILURE(store.pair(window->find("code")->asString()));

  const RawResponse activated = call("POST", "/api/delivery/activate", R"({"code":"12345678"})");
  ASSERT_EQ(activated.status, 200) << activated.body;
  EXPECT_NE(coreStatus().find("\"store_name\":\"Магазин на Ленина\""), std::string::npos);
  // The connector hands the catalog on with the installation's credentials from the binding.
  pushDelta(1);
  ASSERT_TRUE(testsupport::eventually([&] { return deliveredDelta(1); }));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return json::defaultText(uploadState().find("last_revision")) == "1"; },
      testsupport::kPatience, std::chrono::milliseconds(50)))
      << json::write(uploadState());

  // Each status request of the page is one heartbeat.
  const RawResponse status = call("GET", "/api/delivery/status");
  EXPECT_NE(status.body.find("\"active\":true"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("\"store_code\":\"lenina-42\""), std::string::npos) << status.body;
  EXPECT_EQ(delivery->calls(fakedelivery::kHeartbeatPath).size(), 1u);

  // A heartbeat the service fails on its side leaves the store bound: the core still shows it
  // and the connector still delivers.
  delivery->script(std::string(fakedelivery::kHeartbeatPath),
                   {.status = 503, .body = R"({"detail":"maintenance"})"});
  const RawResponse failed = call("GET", "/api/delivery/status");
  EXPECT_NE(failed.body.find("\"error\":\"maintenance\""), std::string::npos) << failed.body;
  EXPECT_NE(files::readFile(binding).value_or("").find("\"active\": true"), std::string::npos);
  EXPECT_NE(coreStatus().find("Магазин на Ленина"), std::string::npos);
  pushDelta(2);
  EXPECT_TRUE(testsupport::eventually([&] { return deliveredDelta(2); }));

  // Disconnected: the binding is gone, the core shows no store, and a change the connector
  // takes afterwards waits for a binding instead of reaching the service.
  ASSERT_EQ(call("POST", "/api/delivery/disconnect").status, 200);
  EXPECT_FALSE(std::filesystem::exists(binding));
  EXPECT_FALSE(pairing.paired());
  EXPECT_EQ(coreStatus().find("Магазин на Ленина"), std::string::npos);
  const std::size_t callsBefore = catalogCalls();
  pushDelta(3);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const json::Value state = uploadState();
        return json::defaultText(state.find("state")) == "waiting_server" &&
               json::defaultText(state.find("last_error")) == "Corvel Delivery module is not bound";
      },
      testsupport::kPatience, std::chrono::milliseconds(50)))
      << json::write(uploadState());
  EXPECT_EQ(catalogCalls(), callsBefore);
  EXPECT_FALSE(deliveredDelta(3));
}

}  // namespace
}  // namespace scanlume::manager
