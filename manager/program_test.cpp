// Runs the built scanlume-manager: single instance, takeover of its port, the manager core it
// starts, and its end when its window (here: SIGTERM) closes.

#include "testing/support/program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/platform/listener_owner.h"
#include "testing/fakedelivery/pairing.h"
#include "testing/fakedelivery/service.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using httpserver::testing::exchange;
using httpserver::testing::RawResponse;
using testsupport::ProgramUnderTest;

struct ManagerProgram : ::testing::Test {
  testsupport::TempDir programData;
  std::filesystem::path dataFolder = programData.path() / "Scanlume Connector";
  std::uint16_t port = testsupport::freeLoopbackPort();
  std::uint16_t corePort = testsupport::freeLoopbackPort();

  std::map<std::string, std::string> environment() const {
    return {{"ProgramData", programData.path().string()},
            {"SCANLUME_MANAGER_LISTEN", "127.0.0.1:" + std::to_string(port)},
            {"SCANLUME_MANAGER_CORE_LISTEN", "127.0.0.1:" + std::to_string(corePort)},
            {"SCANLUME_MANAGER_CORE_CONNECTOR",
             "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort())}};
  }
  // Without a display: the window is none, and a stop signal closes it.
  std::unique_ptr<ProgramUnderTest> start() {
    return std::make_unique<ProgramUnderTest>(
        std::vector<std::string>{SCANLUME_MANAGER_BIN},
        testsupport::environmentWith(environment(), {"DISPLAY"}));
  }
  RawResponse get(std::string_view path, std::string_view headers = "Host: 127.0.0.1\r\n") {
    return httpserver::testing::exchange(port, "GET " + std::string(path) + " HTTP/1.1\r\n" +
                                                   std::string(headers) +
                                                   "Connection: close\r\n\r\n");
  }
  std::string events() { return files::readFile(dataFolder / "manager-events.log").value_or(""); }
};

// The page's session token; empty when the page carries none.
std::string sessionOf(const RawResponse& page) {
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

// A manager core of the test's own answers on the core's port, so the manager starts none.
struct ManagerWithFakeCore : ManagerProgram {
  fakemanagercore::FakeCore core{dataFolder, "127.0.0.1:" + std::to_string(corePort)};
};

TEST_F(ManagerWithFakeCore, ASecondStartOfTheSameVersionEndsWithoutListening) {
  auto first = start();
  ASSERT_TRUE(first->waitUntilListening(port));
  auto second = start();
  EXPECT_EQ(second->waitForExit(), 0);
  EXPECT_EQ(get("/").status, 200);
  auto owner = platform::tcpListenerOwner(port);
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ((*owner)->pid, first->pid());
}

TEST_F(ManagerWithFakeCore, AHungManagerOnThePortIsReplaced) {
  auto stale = start();
  ASSERT_TRUE(stale->waitUntilListening(port));
  // Its port still takes connections, but its page no longer answers.
  ASSERT_EQ(::kill(stale->pid(), SIGSTOP), 0);
  auto fresh = start();
  ASSERT_TRUE(testsupport::eventually([&] {
    auto owner = platform::tcpListenerOwner(port);
    return owner && owner->has_value() && (*owner)->pid == fresh->pid();
  }));
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(stale->waitForExit(), std::nullopt);  // ended by a signal
  const std::string log = events();
  EXPECT_NE(log.find("Stale/incompatible Manager listener detected on 127.0.0.1:" +
                     std::to_string(port) + "; current build=1.14.148"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Stale Manager listener on 127.0.0.1:" + std::to_string(port) +
                     " terminated before starting v1.14.148"),
            std::string::npos)
      << log;
}

TEST_F(ManagerWithFakeCore, AForeignListenerIsLeftAloneAndTheStartFails) {
  testsupport::TakenPort foreign;
  port = foreign.port();
  auto manager = start();
  EXPECT_EQ(manager->waitForExit(), 1);
  auto owner = platform::tcpListenerOwner(port);
  ASSERT_TRUE(owner && owner->has_value());
  EXPECT_EQ((*owner)->pid, ::getpid());
}

// With no core running, the manager starts the real one beside itself, which outlives it.
TEST_F(ManagerProgram, StartsTheCoreServesThePageAndEndsOnItsWindowsClose) {
  auto manager = start();
  ASSERT_TRUE(manager->waitUntilListening(port));
  CoreCleanup cleanup{corePort};

  const RawResponse page = get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<!-- Corvel Manager 1.14.148 -->"), std::string::npos);
  const std::string session = sessionOf(page);
  ASSERT_EQ(session.size(), 64u);

  EXPECT_EQ(get("/api/job").status, 401);
  EXPECT_EQ(
      get("/api/job", "Host: 192.168.1.5:8097\r\nX-Corvel-Manager-Session: " + session + "\r\n")
          .status,
      403);
  const RawResponse status =
      get("/api/status", "Host: 127.0.0.1\r\nX-Corvel-Manager-Session: " + session + "\r\n");
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("1.14.148"), std::string::npos) << status.body;

  auto core = platform::tcpListenerOwner(corePort);
  ASSERT_TRUE(core && core->has_value());
  EXPECT_EQ((*core)->programName, "scanlume-manager-core");

  ASSERT_EQ(::kill(manager->pid(), SIGTERM), 0);
  EXPECT_EQ(manager->waitForExit(), 0);
  auto stillThere = platform::tcpListenerOwner(corePort);
  ASSERT_TRUE(stillThere && stillThere->has_value());
  EXPECT_EQ((*stillThere)->pid, (*core)->pid);
}

// The page pairs the store through the manager and the real core; the core then reads the
// binding as bound, and a disconnect takes it away again.
TEST_F(ManagerProgram, PairsWithTheDeliveryServiceThroughTheRealCore) {
  auto delivery = fakedelivery::Service::start().value();
  fakedelivery::PairingEndpoints pairing(*delivery);
  auto manager = std::make_unique<ProgramUnderTest>(SCANLUME_MANAGER_BIN, [&] {
    auto env = environment();
    env["SCANLUME_DELIVERY_URL"] = delivery->url();
    return env;
  }());
  ASSERT_TRUE(manager->waitUntilListening(port));
  CoreCleanup cleanup{corePort};
  const std::string session = sessionOf(get("/"));
  ASSERT_EQ(session.size(), 64u);
  const std::string headers = "Host: 127.0.0.1\r\nX-Corvel-Manager-Session: " + session + "\r\n";
  auto call = [&](std::string_view method, std::string_view path, std::string_view body = {}) {
    return httpserver::testing::exchange(
        port, std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + headers +
                  "Content-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + std::string(body));
  };

  const RawResponse activated = call("POST", "/api/delivery/activate", R"({"code":"12345678"})");
  ASSERT_EQ(activated.status, 200) << activated.body;
  const std::filesystem::path binding = dataFolder / "corvel-delivery-binding.json";
  EXPECT_NE(
      files::readFile(binding).value_or("").find("\"server_url\": \"" + delivery->url() + "\""),
      std::string::npos);
  EXPECT_NE(call("GET", "/api/status").body.find("\"store_name\":\"Магазин на Ленина\""),
            std::string::npos);

  const RawResponse status = call("GET", "/api/delivery/status");
  EXPECT_NE(status.body.find("\"active\":true"), std::string::npos) << status.body;
  EXPECT_EQ(delivery->calls(fakedelivery::kHeartbeatPath).size(), 1u);

  EXPECT_EQ(call("POST", "/api/delivery/disconnect").status, 200);
  EXPECT_FALSE(std::filesystem::exists(binding));
  EXPECT_EQ(call("GET", "/api/status").body.find("Магазин на Ленина"), std::string::npos);
}

}  // namespace
}  // namespace scanlume::manager
