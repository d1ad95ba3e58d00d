/*
 * Builds a working pairing stack for each test and gives the tests short calls into it. SetUp
 * starts the fake delivery service first, then the core program, then the pairing routes, because
 * each stage needs addresses or objects from the one before. Requests made through send travel
 * over a real socket to the server, while coreGet asks the core directly, so a test can compare a
 * route's answer with what the core holds. The binding file and the core's data share one folder.
 */
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "manager/delivery/pairing_test.h"
#include "manager/delivery/routes.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"

namespace scanlume::manager::testing {

void PairingTest::SetUp() {
  auto started = fakedelivery::Service::start();
  ASSERT_TRUE(started) << started.error().message;
  delivery = std::move(*started);
  pairing = std::make_unique<fakedelivery::PairingEndpoints>(*delivery);
  // store() builds its URLs from delivery->url(), so the service must already be running here.
  pairing->setStore(store());
  fakedelivery::serveSource(*delivery, sourceCopy);
  delivery->route(std::string(kOneCBootstrapPath), fakedelivery::Credentials::none);

  // The port is picked before the core starts because the same number goes into its listen
  // address, the wait below and the client.
  const std::uint16_t corePort = testsupport::freeLoopbackPort();
  const std::string coreAddress = "127.0.0.1:" + std::to_string(corePort);
  coreProgram = std::make_unique<testsupport::ProgramUnderTest>(
      SCANLUME_MANAGER_CORE_BIN,
      std::map<std::string, std::string>{
          {"SCANLUME_CONNECTOR_DATA", folder.root.string()},
          {"SCANLUME_MANAGER_CORE_LISTEN", coreAddress},
          {"SCANLUME_MANAGER_CORE_CONNECTOR",
           "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort())}});
  ASSERT_TRUE(coreProgram->waitUntilListening(corePort));
  core = std::make_unique<CoreClient>(folder, coreAddress, http);
  // The core writes its token before it listens, and serves once its routes are in place.
  ASSERT_TRUE(testsupport::eventually([&] { return core->statusOK(std::chrono::seconds(5)); }));

  // The lambda asks for the service's URL when called, through this, so delivery must outlive the
  // routes. The context also takes the fixture's clock, which lets a test control time.
  routes = std::make_unique<DeliveryPairing>(
      PairingContext{.binding = BindingFile(folder.root, [this] { return delivery->url(); }),
                     .core = *core,
                     .events = eventLog,
                     .clock = clock});
  registerDeliveryRoutes(router, *routes, *core, clock);
  httpserver::ServerOptions options;
  // Port 0 lets the system choose a free port; send reads the real one from server->port().
  options.address = "127.0.0.1:0";
  auto listening = httpserver::Server::listen(options, router.handler());
  ASSERT_TRUE(listening) << listening.error().message;
  server = std::move(*listening);
  server->start();
}

json::Object PairingTest::store() const {
  json::Object keys{{"store_id", 42},
                    {"store_name", "Магазин на Ленина"},
                    {"store_code", "lenina-42"},
                    {"configuration_type", "shtrihm_retail"},
                    {"configuration_title", "Штрих-М: Торговля"},
                    {"integration_type", "onec_http"},
                    {"connection_mode", "pg"},
                    {"extensions_url", delivery->url() + "/api/corvel-manager/extensions"}};
  keys.set("extension_modules", json::Value::array({"prices", "orders"}));
  json::Object source{{"configuration", "shtrihm_retail"},
                      {"pg_host", "db.store.local"},
                      {"pg_database", "retail"}};
  keys.set("source", json::Value(std::move(source)));
  // The trailing slash and the spaces around the store code are part of the test input, so keep
  // them. The 1C URL ends in /onec, the prefix of kOneCBootstrapPath, which keeps 1C calls on the
  // fake service.
  json::Object integration{{"server_url", delivery->url() + "/"},
                           {"store_code", " lenina-42 "},
                           {"integration_token", "integration-token-1"},
                           {"one_c_service_url", delivery->url() + "/onec"},
                           {"one_c_http_username", "exchange"},
                           {"one_c_http_password", "secret"}};
  keys.set("delivery_integration", json::Value(std::move(integration)));
  return keys;
}

httpserver::testing::RawResponse PairingTest::send(std::string_view method, std::string_view target,
                                                   std::string_view body) {
  return httpserver::testing::exchange(
      server->port(), httpserver::testing::requestBytes({.method = std::string(method),
                                                         .target = std::string(target),
                                                         .body = std::string(body)}));
}

httpserver::testing::RawResponse PairingTest::activate(std::string_view code) {
  return send("POST", "/api/delivery/activate",
              json::write(json::Value::object({{"code", std::string(code)}})));
}

std::string PairingTest::bindingBytes() const {
  // A missing file, a failed read and an empty file all give the same empty string.
  return files::readFile(bindingPath()).value_or("");
}

json::Value PairingTest::coreGet(std::string_view path) {
  auto reply = core->request("GET", path);
  if (!reply) {
    // ASSERT macros need a void function, so a failed request is recorded here and the test
    // continues with a default value.
    ADD_FAILURE() << reply.error().message;
    return {};
  }
  return std::move(*reply);
}

}  // namespace scanlume::manager::testing
