// The connector restart against the real connector program: only this installation's connector
// ends.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "cmd/manager-core/front/core.h"
#include "cmd/manager-core/front/test_support.h"
#include "testing/support/program.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;

class RestartConnectorTest : public runtimecfg::testing::DataDirTest {
 protected:
  // The connector of the data folder, once it listens.
  std::unique_ptr<testsupport::ProgramUnderTest> startConnector(const fs::path& data) {
    fs::create_directories(data);
    const std::uint16_t port = testing::closedPort();
    auto connector = std::make_unique<testsupport::ProgramUnderTest>(
        SCANLUME_CONNECTOR_BIN,
        std::map<std::string, std::string>{
            {"SCANLUME_CONNECTOR_DATA", data.string()},
            {"SCANLUME_CONNECTOR_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"}});
    EXPECT_TRUE(connector->waitUntilListening(port)) << "the connector did not start";
    return connector;
  }
};

TEST_F(RestartConnectorTest, EndsOnlyTheConnectorOfItsOwnDataFolder) {
  const auto ours = startConnector(dir_ / "a");
  const auto theirs = startConnector(dir_ / "b");

  // The folder as the core may spell it, with a trailing separator.
  Core(CoreOptions{.dataDir = dir_ / "a" / ""}).restartConnector();

  EXPECT_TRUE(ours->endedBySignal());
  EXPECT_FALSE(theirs->hasEnded());
}

}  // namespace
}  // namespace scanlume::managercore
