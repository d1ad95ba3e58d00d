#pragma once

// The built scanlume-manager run by a test in a ProgramData folder of its own, without a
// display (so its window is none and a stop signal closes it), and the page's calls to it with
// its session token.
//
//   struct MyTest : ManagerProgram {};
//   TEST_F(MyTest, X) {
//     auto manager = start();
//     ASSERT_TRUE(manager->waitUntilListening(port));
//     CoreCleanup cleanup{corePort};   // when the manager started the real core
//     ASSERT_NO_FATAL_FAILURE(openPage());
//     call("POST", "/api/delivery/activate", R"({"code":"12345678"})");
//   }

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/platform/child_process.h"
#include "internal/platform/listener_owner.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {

using httpserver::testing::RawResponse;
using testsupport::ProgramUnderTest;

inline std::string loopbackURL(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The page's session token; empty when the page carries none.
inline std::string sessionOf(const RawResponse& page) {
  const std::string marker = "name=\"corvel-manager-session\" content=\"";
  const std::size_t at = page.body.find(marker);
  return at == std::string::npos ? "" : page.body.substr(at + marker.size(), 64);
}

// Ends the manager core that the manager started, which outlives the manager.
struct CoreCleanup {
  std::uint16_t port;
  ~CoreCleanup() {
    auto owner = platform::tcpListenerOwner(port);
    if (owner && owner->has_value()) (void)platform::endProcessNow((*owner)->pid);
  }
};

struct ManagerProgram : ::testing::Test {
  testsupport::TempDir programData;
  std::filesystem::path dataFolder = programData.path() / "Scanlume Connector";
  std::uint16_t port = testsupport::freeLoopbackPort();
  std::uint16_t corePort = testsupport::freeLoopbackPort();
  // Where the core and the manager find the connector: nobody listens there unless a test
  // starts one.
  std::uint16_t connectorPort = testsupport::freeLoopbackPort();
  // Settings a test adds to the manager's environment before start().
  std::map<std::string, std::string> settings;
  // The page's session token, once openPage() has read it.
  std::string session;

  // The manager's environment, which the core it starts inherits.
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env{
        {"ProgramData", programData.path().string()},
        {"SCANLUME_MANAGER_LISTEN", "127.0.0.1:" + std::to_string(port)},
        {"SCANLUME_MANAGER_CORE_LISTEN", "127.0.0.1:" + std::to_string(corePort)},
        {"SCANLUME_MANAGER_CORE_CONNECTOR", loopbackURL(connectorPort)},
        {"SCANLUME_MANAGER_CONNECTOR", loopbackURL(connectorPort)}};
    for (const auto& [name, value] : settings) env[name] = value;
    return env;
  }
  std::unique_ptr<ProgramUnderTest> start() const {
    return std::make_unique<ProgramUnderTest>(
        std::vector<std::string>{SCANLUME_MANAGER_BIN},
        testsupport::environmentWith(environment(), {"DISPLAY"}));
  }
  // Runs the manager to its end: its exit code (none when a signal ended it) and all it wrote.
  // For starts that fail: a manager that starts serving runs until its window closes.
  std::pair<std::optional<int>, std::string> runToEnd() const {
    auto child = platform::ChildProcess::start(
        {.program = SCANLUME_MANAGER_BIN,
         .workingFolder = programData.path(),
         .environment = testsupport::environmentWith(environment(), {"DISPLAY"})});
    if (!child) return {std::nullopt, child.error().message};
    std::string output;
    char buffer[4096];
    for (auto got = (*child)->readOutput(buffer); got && *got > 0;
         got = (*child)->readOutput(buffer)) {
      output.append(buffer, *got);
    }
    return {(*child)->wait().code, output};
  }
  RawResponse get(std::string_view path, std::string_view headers = "Host: 127.0.0.1\r\n") const {
    return httpserver::testing::exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\n" +
                                                   std::string(headers) +
                                                   "Connection: close\r\n\r\n");
  }
  std::string events() const {
    return files::readFile(dataFolder / "manager-events.log").value_or("");
  }

  // Loads the page and keeps its session token.
  void openPage() {
    session = sessionOf(get("/"));
    ASSERT_EQ(session.size(), 64u);
  }
  // A request of the page, with its session token.
  RawResponse call(std::string_view method, std::string_view target,
                   std::string_view body = "") const {
    return httpserver::testing::exchange(
        port, std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Corvel-Manager-Session: " + session +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + std::string(body));
  }
};

// The manager beside the real connector, which keeps its state in the same data folder.
struct ManagerBesideConnector : ManagerProgram {
  std::unique_ptr<ProgramUnderTest> connector;

  void startConnector() {
    std::map<std::string, std::string> connectorEnvironment = environment();
    connectorEnvironment["SCANLUME_CONNECTOR_DATA"] = dataFolder.string();
    connectorEnvironment["SCANLUME_CONNECTOR_LISTEN"] =
        "127.0.0.1:" + std::to_string(connectorPort);
    connectorEnvironment["SCANLUME_CONNECTOR_DISCOVERY_PORT"] = "0";
    connector = std::make_unique<ProgramUnderTest>(SCANLUME_CONNECTOR_BIN, connectorEnvironment);
    ASSERT_TRUE(connector->waitUntilListening(connectorPort)) << "the connector did not start";
  }
};

}  // namespace scanlume::manager
