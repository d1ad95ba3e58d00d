// Runs the built scanlume-connector program.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume {
namespace {

using httpserver::testing::RawConnection;
using testsupport::ProgramUnderTest;

// Gives a program its own data folder and loopback port, and discovery port 0. A test that needs a
// known discovery port overwrites the third entry.
std::map<std::string, std::string> connectorEnvironment(const std::filesystem::path& data,
                                                        std::uint16_t port) {
  return {{"SCANLUME_CONNECTOR_DATA", data.string()},
          {"SCANLUME_CONNECTOR_LISTEN", "127.0.0.1:" + std::to_string(port)},
          {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"}};
}

TEST(ConnectorProgram, StartsWithAFreshDataFolderAndServesTheFront) {
  testsupport::TempDir dir;
  const std::uint16_t port = testsupport::freeLoopbackPort();
  // The "data" folder does not exist yet inside the temporary one, so the directory check further
  // down proves that the program made it.
  ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN,
                             connectorEnvironment(dir.path() / "data", port));
  ASSERT_TRUE(connector.waitUntilListening(port));

  RawConnection connection(port);
  // An unknown path still carries the version header, which shows that the header is added around
  // the router and not by the handlers.
  connection.send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto missing = connection.read();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["x-scanlume-connector"], kVersion);
  // The declared length is 4 MiB + 1 byte (4 × 1024 × 1024 = 4194304), and no body follows. The
  // 413 must therefore come from the header alone; a server that waited for the body would never
  // answer here.
  connection.send(
      "POST /api/client-log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194305\r\n\r\n");
  auto large = connection.read();
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "{\"detail\":\"request_too_large\"}\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data"));

  // Terminals are given the port it listens on.
  // The 413 ended that connection.
  RawConnection statusConnection(port);
  statusConnection.send("GET /api/runtime/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto status = json::parse(statusConnection.read().body);
  ASSERT_TRUE(status);
  // json::write returns JSON text, so the expected URL is compared with its quotes.
  EXPECT_EQ(json::write(status->find("local_urls")->asArray().front()),
            "\"http://127.0.0.1:" + std::to_string(port) + "\"");
}

// Discovery on the port its setting names, or on one the system picks, so that connectors on one
// machine never compete for a port.
TEST(ConnectorProgram, LanDiscoveryListensOnThePortOfItsSetting) {
  testsupport::TempDir dir;
  const std::uint16_t named = testsupport::freeUdpPort();
  const std::uint16_t port = testsupport::freeLoopbackPort();
  auto environment = connectorEnvironment(dir.path() / "named", port);
  environment["SCANLUME_CONNECTOR_DISCOVERY_PORT"] = std::to_string(named);
  ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN, environment);
  ASSERT_TRUE(connector.waitUntilListening(port));
  // Polled, because an open HTTP port does not prove that the discovery socket is open too.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return testsupport::udpPortsOf(connector.pid()).contains(named); }));

  // Two at once on picked ports: each has discovery of its own.
  std::vector<std::unique_ptr<ProgramUnderTest>> picked;
  for (const std::string name : {"first", "second"}) {
    const std::uint16_t listen = testsupport::freeLoopbackPort();
    // The vector keeps the first program running while the second starts, so both hold their ports
    // when the loop below looks at them.
    picked.push_back(std::make_unique<ProgramUnderTest>(
        SCANLUME_CONNECTOR_BIN, connectorEnvironment(dir.path() / name, listen)));
    ASSERT_TRUE(picked.back()->waitUntilListening(listen)) << name;
  }
  for (const auto& program : picked) {
    EXPECT_TRUE(
        testsupport::eventually([&] { return !testsupport::udpPortsOf(program->pid()).empty(); }));
    // A program with no UDP port would pass this as well, so it means something only together with
    // the check above.
    EXPECT_FALSE(testsupport::udpPortsOf(program->pid()).contains(8096));
  }
}

TEST(ConnectorProgram, EndsWithStatusOneWhenItCannotListen) {
  testsupport::TempDir dir;
  // Holds the port until the test ends, so the program's listen must fail; runConnector then
  // returns 1 and main exits with it.
  testsupport::TakenPort taken;
  ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN,
                             connectorEnvironment(dir.path(), taken.port()));
  EXPECT_EQ(connector.waitForExit(), 1);
}

// The whole round with the central service, on the program's own timers: the first report
// comes about three seconds after the start.
TEST(ConnectorProgram, ReportsToTheCentralServiceAppliesItsBundleAndAnswersItsCommand) {
  auto central = std::move(fakecentral::ManagerApi::start().value());
  runtimecfg::BundlePayload payload;
  payload.schema = "scanlume.manager.bundle.v1";
  payload.connection_mode = "pg";
  payload.store_name = "Магазин у дома";
  payload.central_url = central->url();
  // One sync reply carries both the signed bundle and command 9. It is set before the program
  // starts, so the first report already receives it.
  central->replyToSync(
      {200,
       json::write(json::Value::object({
           {"ok", true},
           {"bundle", central->signer().bundleJSON(payload)},
           {"commands",
            json::Value::array({json::Value::object({{"id", 9}, {"command", "pg_schema"}})})},
       })),
       ""});

  testsupport::TempDir dir;
  const std::filesystem::path data = dir.path() / "data";
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = central->url();
  config.installation_token = "t0ken";
  config.installation_id = "mgr-1";
  // Saved before the start, so that the program finds the central service's address and token in
  // its data folder when it comes up.
  ASSERT_TRUE(runtimecfg::ConfigStore(data).save(config));

  const std::uint16_t port = testsupport::freeLoopbackPort();
  ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN, connectorEnvironment(data, port));
  ASSERT_TRUE(connector.waitUntilListening(port));
  // Waits for the command's result, not just for the sync: the result can be sent only after the
  // sync's reply has been read, and the checks below depend on that reply having been handled.
  ASSERT_TRUE(central->waitForResults(1));

  EXPECT_EQ(central->syncs()[0].authorization, "Bearer t0ken");
  // No PostgreSQL is configured, so the command's answer is its refusal.
  const auto results = central->results();
  const json::Value& result = results[0].json;
  // The result names the command it answers by the id sent in the sync reply.
  EXPECT_EQ(json::write(*result.find("command_id")), "9");
  EXPECT_EQ(json::write(*result.find("error")), R"("pg_credentials_incomplete")");

  // Read through a separate ConfigStore on the same folder, so this sees what the program wrote to
  // disk and not what it holds in memory.
  const runtimecfg::RuntimeConfig stored = runtimecfg::ConfigStore(data).load().value();
  EXPECT_GT(stored.last_sync_at, 0);
  // The test saved no pinned key of its own, so a match with the signer's key shows that the
  // program stored it during the exchange.
  EXPECT_EQ(stored.pinned_public_key, central->signer().publicKey());
  RawConnection connection(port);
  connection.send("GET /api/runtime/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto status = connection.read();
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find(R"("store_name":"Магазин у дома")"), std::string::npos) << status.body;
}

}  // namespace
}  // namespace scanlume
