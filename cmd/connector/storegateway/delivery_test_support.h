#pragma once

// The store gateway with the cloud delivery service beside it: the fake service on a loopback
// port, answering as the real one, and the binding file that points the gateway at it.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "cmd/connector/storegateway/test_support.h"
#include "internal/json/json.h"
#include "testing/fakedelivery/catalog.h"
#include "testing/fakedelivery/service.h"

namespace scanlume::storegateway::testing {

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest()
      : delivery(fakedelivery::Service::start().value()),
        endpoints(std::make_unique<fakedelivery::StoreEndpoints>(*delivery)) {}

  void SetUp() override { token = server.pairClient("kassa-1"); }

  // Writes the binding file as the desktop manager does; the service's address by default.
  void bind(std::string serverURL = "") { bindAt(server.dir.path(), std::move(serverURL)); }
  void bindAt(const std::filesystem::path& dataDir, std::string serverURL = "") {
    if (serverURL.empty()) serverURL = delivery->url();
    writeBinding(
        dataDir,
        json::write(json::Value::object({{"active", true},
                                         {"store_id", 17},
                                         {"store_code", "S-17"},
                                         {"server_url", serverURL},
                                         {"installation_id", delivery->options().installationId},
                                         {"installation_token", delivery->options().token}})));
  }
  static void writeBinding(const std::filesystem::path& dataDir, const std::string& text) {
    std::ofstream(dataDir / "corvel-delivery-binding.json", std::ios::binary) << text;
  }

  // The first column of the first row of a query on queue.db, as text ("<none>" without one).
  std::string queueScalar(std::string_view sql) {
    auto db = sqlite::Database::open(server.store().queuePath());
    if (!db) return "error: " + db.error().message;
    auto rows = db->query(sql);
    if (!rows) return "error: " + rows.error().message;
    auto more = rows->next();
    if (!more) return "error: " + more.error().message;
    return *more ? rows->string(0) : "<none>";
  }
  // The journal row's state and last error, "state/error", of an operation key.
  std::string journal(const std::string& key) {
    return queueScalar(
        "SELECT state||'/'||last_error FROM operation_recovery WHERE "
        "operation_key='" +
        key + "'");
  }

  // Declared before the gateway, so that the gateway's loops end before the service does.
  std::unique_ptr<fakedelivery::Service> delivery;
  std::unique_ptr<fakedelivery::StoreEndpoints> endpoints;
  GatewayServer server;
  std::string token;
};

}  // namespace scanlume::storegateway::testing
