// Runs the built scanlume-connector program.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/version/version.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume {
namespace {

using httpserver::testing::RawConnection;
using testsupport::ProgramUnderTest;

std::map<std::string, std::string> connectorEnvironment(const std::filesystem::path& data,
                                                        std::uint16_t port) {
  return {{"SCANLUME_CONNECTOR_DATA", data.string()},
          {"SCANLUME_CONNECTOR_LISTEN", "127.0.0.1:" + std::to_string(port)}};
}

TEST(ConnectorProgram, StartsWithAFreshDataFolderAndServesTheFront) {
  testsupport::TempDir dir;
  const std::uint16_t port = testsupport::freeLoopbackPort();
  ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN,
                             connectorEnvironment(dir.path() / "data", port));
  ASSERT_TRUE(connector.waitUntilListening(port));

  RawConnection connection(port);
  connection.send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto missing = connection.read();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.headers["x-scanlume-connector"], kVersion);
  connection.send(
      "POST /api/client-log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194305\r\n\r\n");
  auto large = connection.read();
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "{\"detail\":\"request_too_large\"}\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data"));
}

TEST(ConnectorProgram, EndsWithStatusOneWhenItCannotListen) {
  testsupport::TempDir dir;
  testsupport::TakenPort taken;
  ProgramUnderTest connector(SCANLUME_CONNECTOR_BIN,
                             connectorEnvironment(dir.path(), taken.port()));
  EXPECT_EQ(connector.waitForExit(), 1);
}

}  // namespace
}  // namespace scanlume
