// Runs the built scanlume-manager-core program.

#include "testing/support/program.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <optional>

#include "cmd/manager-core/front/held_start.h"
#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/clock.h"
#include "internal/platform/service_presence.h"
#include "internal/version/version.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/core/reverse_proxy.h"
#include "testing/support/eventually.h"

namespace scanlume::managercore {
namespace {

using httpserver::testing::RawResponse;

class ManagerCoreProgram : public runtimecfg::testing::DataDirTest {
 protected:
  // The program over the fixture's data folder, to listen on the port.
  std::unique_ptr<testsupport::ProgramUnderTest> launch(std::uint16_t port,
                                                         const std::string& host = "127.0.0.1") {
    return std::make_unique<testsupport::ProgramUnderTest>(SCANLUME_MANAGER_CORE_BIN,
                                                           environment(port, host));
  }
  std::map<std::string, std::string> environment(std::uint16_t port,
                                                 const std::string& host = "127.0.0.1") const {
    return {{"SCANLUME_CONNECTOR_DATA", dir_.string()},
            {"SCANLUME_MANAGER_CORE_LISTEN", host + ":" + std::to_string(port)},
            {"SCANLUME_MANAGER_CORE_CONNECTOR", testing::closedURL()}};
  }

  // Starts the program and waits until it answers, as the desktop manager does: a request
  // with the token in the file passes the guard (the core listens once its token is written
  // and serves once its routes are in place).
  void start(std::uint16_t port = testing::closedPort()) {
    port_ = port;
    program_ = launch(port_);
    ASSERT_TRUE(program_->waitUntilListening(port_)) << "the program did not listen";
    ASSERT_TRUE(testsupport::eventually(
        [&] { return get("/api/no-such-route", token(), loopbackHost()).status == 404; }))
        << "the program did not take the token in the file";
  }

  void stop() { program_.reset(); }

  RawResponse get(std::string_view path, std::string_view token, std::string_view host) {
    return send("GET", path, "", token, host);
  }
  RawResponse post(std::string_view path, std::string_view body) {
    return send("POST", path, body, token(), loopbackHost());
  }
  RawResponse send(std::string_view method, std::string_view path, std::string_view body,
                   std::string_view token, std::string_view host) {
    httpserver::testing::RawRequest request{.method = std::string(method),
                                            .target = std::string(path),
                                            .host = std::string(host),
                                            .body = std::string(body)};
    if (!token.empty()) {
      request.headers.push_back("X-Corvel-Manager-Core-Token: " + std::string(token));
    }
    return httpserver::testing::exchange(port_, httpserver::testing::requestBytes(request));
  }

  // The Host of a page on this computer, naming the port the program listens on.
  std::string loopbackHost() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string token() const {
    std::string text = get_("manager-core-session.token");
    return text.substr(0, text.find('\n'));
  }
  std::string get_(std::string_view name) const { return DataDirTest::get(name); }

  std::unique_ptr<testsupport::ProgramUnderTest> program_;
  std::uint16_t port_ = 0;
};

TEST_F(ManagerCoreProgram, AnswersOnlyWithTheTokenOfItsCurrentRun) {
  start();
  const std::string first = token();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(modeOf("manager-core-session.token"), 0600);

  const auto anonymous = get("/api/status", "", loopbackHost());
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"local_session_required\",\"ok\":false}\n");
  const auto foreignHost = get("/api/status", first, "192.168.1.10:" + std::to_string(port_));
  EXPECT_EQ(foreignHost.status, 403);
  EXPECT_EQ(foreignHost.body, "{\"error\":\"local_host_required\",\"ok\":false}\n");
  const auto status = get("/api/status", first, loopbackHost());
  ASSERT_EQ(status.status, 200) << status.body;
  const json::Value reply = testing::bodyOf(status);
  EXPECT_EQ(*reply.find("connector")->find("state"), json::Value("red"));

  stop();
  start();
  const std::string second = token();
  EXPECT_NE(second, first);
  EXPECT_EQ(get("/api/status", first, loopbackHost()).status, 401);
  EXPECT_EQ(get("/api/status", second, loopbackHost()).status, 200);

  const std::string logged = get_("manager-core.log");
  EXPECT_NE(logged.find("Corvel Manager Core v" + std::string(kVersion) +
                        " listening 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << logged;
}

// The code the core shows is traded by another process, as the connector's store gateway does,
// through the DataHub files alone.
TEST_F(ManagerCoreProgram, PairingCodeIsTradedOnceByAnotherProcess) {
  start();
  const auto opened = post("/api/store-gateway/pairing", R"({"provider":"1С"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const json::Value reply = testing::bodyOf(opened);
  const std::string code = reply.find("code")->asString();
  ASSERT_EQ(code.size(), 6u);

  auto gateway = managerstore::OpenManagerStore(dir_.string());
  ASSERT_TRUE(gateway) << gateway.error().message;
  auto exchanged = (*gateway)->ExchangePairing(code, "1c", "", "till", "");
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  EXPECT_EQ((*gateway)->ExchangePairing(code, "1c", "", "till", "").error().message,
            "pairing_code_invalid_or_expired");
  const auto shown = get("/api/store-gateway/pairing", token(), loopbackHost());
  const json::Value clients = *testing::bodyOf(shown).find("clients");
  ASSERT_EQ(clients.asArray().size(), 1u);
  EXPECT_EQ(*clients.asArray()[0].find("client_id"), json::Value("till"));
}

// Two cores started at once over one data folder: the one that comes while the other holds the
// folder's core lock ends without having written its token, which the other would refuse, or
// opened the DataHub that the other opens. The first is held just after its bind of the port:
// it holds the lock, and has neither written its token nor listened yet.
TEST_F(ManagerCoreProgram, ACoreThatComesWhileAnotherStartsTouchesNothingOfIt) {
  std::uint16_t port = 0;
  std::optional<testsupport::HeldStart> held;
  // A test running beside this one may take the free port before the core binds it.
  for (int attempt = 0; attempt < 5 && (!held || held->portTaken()); ++attempt) {
    port = testing::closedPort();
    held.reset();
    held.emplace(SCANLUME_MANAGER_CORE_BIN, environment(port), port,
                 testsupport::HeldStart::At::bind);
  }
  testsupport::HeldStart& first = *held;
  if (first.traceRefused()) GTEST_SKIP() << first.why();
  ASSERT_TRUE(first.held()) << first.why();
  EXPECT_FALSE(exists("manager-core-session.token"));

  const auto second = launch(port);
  EXPECT_EQ(second->waitForExit(), 1);
  EXPECT_FALSE(exists("manager-core-session.token"));
  EXPECT_FALSE(exists("DataHub"));
  EXPECT_NE(get_("manager-core.log").find("another core runs"), std::string::npos);

  ASSERT_TRUE(first.detach());
  port_ = port;
  ASSERT_TRUE(testsupport::eventually(
      [&] { return get("/api/no-such-route", token(), loopbackHost()).status == 404; }))
      << "the first core did not take the token in the file";
  const auto hub = get("/api/data-hub/status", token(), loopbackHost());
  EXPECT_EQ(hub.status, 200) << hub.body;
}

// A page write sent through the desktop manager's proxy as soon as a restarted core can be
// reached carries the token that core takes, though the proxy had the previous core's: the
// token is in its file before the port listens. Held just after its listen, the restarted core
// has the port and serves nothing yet; the write waits in its backlog, its token already sent.
TEST_F(ManagerCoreProgram, APageWriteThroughTheProxyRightAfterARestartIsTaken) {
  start();
  manager::DataFolder folder{dir_};
  httpclient::Client http;
  manager::CoreClient client(folder, loopbackHost(), http);
  // No supervisor restarts this core: the proxy holds no refused call, and the write below
  // reaches the held core's backlog in one try.
  manager::ReverseProxy proxy(
      client, manager::RestartWait(clock::systemClock(), manager::RestartWait::kPatience,
                                   manager::RestartWait::kPause, [] { return false; }));
  auto proxyServer = httpserver::Server::listen({}, proxy.handler());
  ASSERT_TRUE(proxyServer) << proxyServer.error().message;
  ASSERT_TRUE((*proxyServer)->start());
  // As the page sends it, to the desktop manager, which takes its own session elsewhere.
  const auto pageWrite = [&] {
    httpserver::testing::RawRequest request{.method = "POST",
                                            .target = "/api/store-gateway/pairing",
                                            .host = (*proxyServer)->address(),
                                            .body = R"({"provider":"1С"})"};
    request.headers.push_back("Content-Type: application/json");
    request.headers.push_back("Origin: http://" + (*proxyServer)->address());
    request.headers.push_back("Sec-Fetch-Site: same-origin");
    return httpserver::testing::exchange((*proxyServer)->port(),
                                         httpserver::testing::requestBytes(request));
  };
  const auto before = pageWrite();
  ASSERT_EQ(before.status, 200) << before.body;

  stop();
  // Declared before the core, which then ends first and lets a write it holds end too.
  std::future<RawResponse> write;
  testsupport::HeldStart restarted(SCANLUME_MANAGER_CORE_BIN, environment(port_), port_,
                                   testsupport::HeldStart::At::listen);
  if (restarted.traceRefused()) GTEST_SKIP() << restarted.why();
  ASSERT_TRUE(restarted.held()) << restarted.why();
  write = std::async(std::launch::async, pageWrite);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return testsupport::waitingConnections(restarted.pid(), port_) > 0; }))
      << "the proxy did not connect to the restarted core";
  ASSERT_TRUE(restarted.detach());
  const auto after = write.get();
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(ManagerCoreProgram, EndsWithStatusOneWhenItsPortIsTaken) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);

  // The token of the core that holds the port stays, and its DataHub is left to it: a core that
  // cannot have the port never writes its own token nor opens the DataHub.
  put("manager-core-session.token", std::string(64, 'a') + "\n");
  const auto program = launch(ntohs(address.sin_port));
  const std::optional<int> status = program->waitForExit();
  ::close(holder);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(get_("manager-core-session.token"), std::string(64, 'a') + "\n");
  EXPECT_FALSE(exists("DataHub"));
}

// A core that the desktop manager started while the service did not run gives way to the
// service's: at once when the service already runs, else as soon as it does.
TEST_F(ManagerCoreProgram, AStandInCoreEndsOnceTheServiceRuns) {
  std::map<std::string, std::string> standIn{
      {"SCANLUME_CONNECTOR_DATA", dir_.string()},
      {"SCANLUME_MANAGER_CORE_CONNECTOR", testing::closedURL()},
      {std::string(platform::kStandInCore.envName()), "1"}};
  {
    auto mark = platform::ServiceRunningMark::tryTake(dir_);
    ASSERT_TRUE(mark && mark->has_value());
    standIn["SCANLUME_MANAGER_CORE_LISTEN"] = "127.0.0.1:" + std::to_string(testing::closedPort());
    testsupport::ProgramUnderTest early(SCANLUME_MANAGER_CORE_BIN, standIn);
    EXPECT_EQ(early.waitForExit(), 1);
    EXPECT_FALSE(exists("manager-core-session.token"));
  }

  const std::uint16_t port = testing::closedPort();
  standIn["SCANLUME_MANAGER_CORE_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  testsupport::ProgramUnderTest running(SCANLUME_MANAGER_CORE_BIN, standIn);
  ASSERT_TRUE(running.waitUntilListening(port));
  auto mark = platform::ServiceRunningMark::tryTake(dir_);
  ASSERT_TRUE(mark && mark->has_value());
  EXPECT_EQ(running.waitForExit(), 1);
  EXPECT_NE(get_("manager-core.log").find("the service runs"), std::string::npos);
}

// Its token file is the only lock on its routes, and only this computer can read it.
TEST_F(ManagerCoreProgram, RefusesToListenAnywhereButOnLoopback) {
  for (const std::string host : {"192.168.1.20", "0.0.0.0", "", "[::]"}) {
    const auto program = launch(testing::closedPort(), host);
    EXPECT_EQ(program->waitForExit(), 1) << host;
    EXPECT_FALSE(exists("manager-core-session.token")) << host;
  }
}

}  // namespace
}  // namespace scanlume::managercore
