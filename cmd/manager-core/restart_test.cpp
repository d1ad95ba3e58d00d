// The connector restart against the real connector program: only this installation's connector
// ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/manager-core/core.h"
#include "cmd/manager-core/test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;

class RestartConnectorTest : public runtimecfg::testing::DataDirTest {
 protected:
  void TearDown() override {
    for (pid_t pid : connectors_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    DataDirTest::TearDown();
  }

  pid_t startConnector(const fs::path& data) {
    fs::create_directories(data);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("SCANLUME_CONNECTOR_DATA", data.c_str(), 1);
      ::setenv("SCANLUME_CONNECTOR_LISTEN",
               ("127.0.0.1:" + std::to_string(testing::closedPort())).c_str(), 1);
      ::execl(SCANLUME_CONNECTOR_BIN, SCANLUME_CONNECTOR_BIN, nullptr);
      ::_exit(127);
    }
    connectors_.push_back(pid);
    // Until the child runs the connector's program file, it is not yet the connector.
    EXPECT_TRUE(testsupport::eventually([&] {
      std::error_code error;
      return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", error) ==
             fs::path(SCANLUME_CONNECTOR_BIN);
    })) << "the connector did not start";
    return pid;
  }

  // Reaps the child when it has been ended by a signal; false while it runs.
  static bool endedBySignal(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status);
  }

  std::vector<pid_t> connectors_;
};

TEST_F(RestartConnectorTest, EndsOnlyTheConnectorOfItsOwnDataFolder) {
  const pid_t ours = startConnector(dir_ / "a");
  const pid_t theirs = startConnector(dir_ / "b");

  // The folder as the core may spell it, with a trailing separator.
  Core(CoreOptions{.dataDir = dir_ / "a" / ""}).restartConnector();

  EXPECT_TRUE(endedBySignal(ours));
  std::erase(connectors_, ours);
  EXPECT_EQ(::kill(theirs, 0), 0);
  EXPECT_EQ(::waitpid(theirs, nullptr, WNOHANG), 0);
}

}  // namespace
}  // namespace scanlume::managercore
