// scanlume-service with the real connector, relay and manager core beside it: as a service
// through the service-control stand-in, and started from a console.

#include "testing/support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "cmd/service/test_support.h"
#include "internal/httpclient/client.h"
#include "internal/platform/service_control.h"
#include "testing/support/eventually.h"

namespace scanlume::service {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

std::string statusLine(uint32_t state, uint32_t controls, uint32_t waitHint) {
  return "ServiceType=16 CurrentState=" + std::to_string(state) +
         " ControlsAccepted=" + std::to_string(controls) +
         " Win32ExitCode=0 ServiceSpecificExitCode=0 CheckPoint=0 " +
         "WaitHint=" + std::to_string(waitHint);
}
const std::string kStartPending = statusLine(2, 0, 10000);
const std::string kRunning = statusLine(4, 5, 0);
const std::string kStopPending = statusLine(3, 0, 8000);
const std::string kStopped = statusLine(1, 0, 0);

class ServiceProgramTest : public ::testing::Test {
 protected:
  ~ServiceProgramTest() override {
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
  }

  fs::path dataFolder() const { return scratch_.path() / "ProgramData" / "Scanlume Connector"; }
  fs::path controlFolder() const { return scratch_.path() / "control"; }

  void start(bool asService) {
    std::map<std::string, std::string> environment{
        {"ProgramData", (scratch_.path() / "ProgramData").string()},
        // Not the supervisor's folder: the children must not see it.
        {"SCANLUME_CONNECTOR_DATA", (scratch_.path() / "elsewhere").string()},
        {"SCANLUME_CONNECTOR_LISTEN", "127.0.0.1:" + std::to_string(connector_)},
        {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"},
        {"SCANLUME_MANAGER_CORE_LISTEN", "127.0.0.1:" + std::to_string(core_)},
        {"SCANLUME_MANAGER_CORE_CONNECTOR", "http://127.0.0.1:" + std::to_string(connector_)},
        {"SCANLUME_VNC_RELAY_STATUS_LISTEN", "127.0.0.1:" + std::to_string(relay_)},
        {"SCANLUME_VNC_RELAY_EDGE_STATUS_URL",
         "http://127.0.0.1:" + std::to_string(connector_) + "/api/edge/status"},
    };
    if (asService) {
      fs::create_directories(controlFolder());
      environment[std::string(platform::kServiceControlFolder.envName())] =
          controlFolder().string();
    }
    service_ = std::make_unique<testsupport::ProgramUnderTest>(
        std::vector<std::string>{SCANLUME_SERVICE_BIN},
        testsupport::environmentWith(environment,
                                     {std::string(platform::kServiceControlFolder.envName())}));
  }

  // The exit code once the program has ended by itself.
  std::optional<int> exitCode() { return service_->waitForExit(); }

  bool answers(std::uint16_t port, const std::string& path) {
    httpclient::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    auto response = client_.send(request);
    return response && response->status > 0;
  }

  // Waits until the three programs listen and answer on their ports; their processes, in start
  // order.
  std::vector<testing::ChildOf> waitForTheThree() {
    EXPECT_TRUE(eventually([&] {
      const std::vector<testing::ChildOf> children = testing::runningChildrenOf(service_->pid());
      auto listening = [&](std::uint16_t port) {
        return std::ranges::any_of(children, [&](const testing::ChildOf& child) {
          return testsupport::listensOn(child.pid, port);
        });
      };
      return listening(connector_) && listening(core_) && listening(relay_);
    }));
    EXPECT_TRUE(eventually([&] {
      return answers(connector_, "/api/edge/status") && answers(core_, "/api/status") &&
             answers(relay_, "/status");
    }));
    std::vector<testing::ChildOf> found = testing::runningChildrenOf(service_->pid());
    for (const auto& child : found) children_.push_back(child.pid);
    std::ranges::sort(found, {}, &testing::ChildOf::pid);
    return found;
  }

  void control(const std::string& codes) {
    const int fd = ::open((controlFolder() / "control").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, codes.data(), codes.size()), static_cast<ssize_t>(codes.size()));
    ::close(fd);
  }

  std::vector<std::string> statusLines() const {
    return testing::fileLines(controlFolder() / "status");
  }

  testing::ScratchFolder scratch_;
  std::uint16_t connector_ = testing::freeLoopbackPort();
  std::uint16_t core_ = testing::freeLoopbackPort();
  std::uint16_t relay_ = testing::freeLoopbackPort();
  std::unique_ptr<testsupport::ProgramUnderTest> service_;
  std::vector<pid_t> children_;
  httpclient::Client client_;
};

// Whether the process ignores SIGPIPE, from the ignored-signal mask in its status.
bool ignoresBrokenPipe(pid_t pid) {
  for (const std::string& line :
       testing::fileLines(fs::path("/proc") / std::to_string(pid) / "status")) {
    if (line.starts_with("SigIgn:")) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    }
  }
  return false;
}

std::vector<std::string> programs(const std::vector<testing::ChildOf>& children) {
  std::vector<std::string> names;
  for (const auto& child : children) names.push_back(child.program);
  return names;
}

TEST_F(ServiceProgramTest, AsAServiceReportsItsStatesRunsTheThreeAndStopsOnControl) {
  start(true);
  ASSERT_TRUE(eventually([&] { return statusLines().size() >= 2; }));
  EXPECT_EQ(statusLines(), (std::vector<std::string>{kStartPending, kRunning}));
  const auto children = waitForTheThree();
  EXPECT_EQ(programs(children),
            (std::vector<std::string>{"scanlume-connector", "scanlume-vnc-relay",
                                      "scanlume-manager-core"}));
  // The manager core took the supervisor's data folder from its environment.
  EXPECT_TRUE(fs::exists(dataFolder() / "manager-core-session.token"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "elsewhere"));

  control("4\n1\n1\n");  // interrogate, stop, stop again
  EXPECT_EQ(exitCode(), 0);
  for (const auto& child : children) {
    EXPECT_TRUE(eventually([&] { return testing::processGone(child.pid); })) << child.program;
  }
  const std::vector<std::string> lines = statusLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], kStopPending);
  // The second stop only repeats its report; it may come before or after the last one.
  EXPECT_EQ(std::ranges::count(lines, kStopPending), 2);
  EXPECT_EQ(std::ranges::count(lines, kStopped), 1);
  EXPECT_EQ(lines.size(), 5u);

  // Their output went to their logs; the supervisor wrote no line of its own.
  EXPECT_NE(testing::fileLines(dataFolder() / "scanlume-connector.log").size(), 0u);
  EXPECT_EQ(testing::serviceLogTexts(dataFolder()), std::vector<std::string>{});
}

TEST_F(ServiceProgramTest, FromAConsoleRunsTheThreeUntilEnded) {
  start(false);
  const auto children = waitForTheThree();
  EXPECT_EQ(children.size(), 3u);
  EXPECT_FALSE(fs::exists(controlFolder()));
  EXPECT_FALSE(service_->hasEnded());
}

// Asked to end by a signal, the supervisor does what a service stop does, from a console too:
// it ends the three, waits for them and exits.
TEST_F(ServiceProgramTest, TermOrHangUpEndsTheThreeAndThenTheSupervisor) {
  struct Case {
    int signal;
    bool asService;
  };
  for (const Case& c : {Case{SIGTERM, false}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(c.signal);
    start(c.asService);
    const auto children = waitForTheThree();
    ASSERT_EQ(children.size(), 3u);
    // Each program keeps running past a peer that hangs up, though it starts with the default.
    for (const auto& child : children) EXPECT_TRUE(ignoresBrokenPipe(child.pid)) << child.program;
    ASSERT_EQ(::kill(service_->pid(), c.signal), 0);
    EXPECT_EQ(exitCode(), 0);
    for (const auto& child : children) {
      EXPECT_TRUE(testing::processGone(child.pid)) << child.program;
    }
    if (c.asService) {
      EXPECT_EQ(statusLines(),
                (std::vector<std::string>{kStartPending, kRunning, kStopPending, kStopped}));
    }
  }
}

TEST_F(ServiceProgramTest, ARefusedConnectionStartsNothing) {
  struct Case {
    std::string file, content;
    std::vector<std::string> serviceLog;
  };
  for (const Case& c : {Case{"refuse-registration", "", {}},
                        Case{"dispatcher-error", "5", {"StartServiceCtrlDispatcherW failed: 5"}}}) {
    SCOPED_TRACE(c.file);
    fs::remove_all(scratch_.path() / "ProgramData");
    fs::remove_all(controlFolder());
    fs::create_directories(controlFolder());
    std::ofstream(controlFolder() / c.file) << c.content;
    start(true);
    EXPECT_EQ(exitCode(), 0);
    EXPECT_EQ(statusLines(), std::vector<std::string>{});
    EXPECT_EQ(testing::serviceLogTexts(dataFolder()), c.serviceLog);
    EXPECT_FALSE(fs::exists(dataFolder() / "scanlume-connector.log"));
  }
}

}  // namespace
}  // namespace scanlume::service
