// Each listener of the system moved by its one variable, as a store computer whose ports are
// taken would move it: the programs that call it (the manager core, the desktop manager and
// its page, the relay, the terminals' discovery) must follow it, or the page says the service
// does not run while every price check works.

#include <chrono>
#include <string>

#include "cmd/service/test_support.h"
#include "internal/json/json.h"
#include "testing/support/eventually.h"
#include "tests/system/system_fixture.h"

namespace scanlume::system {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::kPatience;

class MovedPorts : public SystemFixture {
 protected:
  // The core's status as the page reads it; null while it cannot be read.
  json::Value pageStatus() const {
    const auto reply = pageCall("GET", "/api/status");
    if (reply.status != 200) return json::Value();
    return json::parse(reply.body).value_or(json::Value());
  }

  // Whether the page's status shows the connector found where it listens.
  bool pageSeesTheConnector() const {
    const json::Value status = pageStatus();
    const json::Value* connector = status.find("connector");
    if (connector == nullptr) return false;
    const json::Value* reachable = connector->find("reachable");
    const json::Value* urls = connector->find("local_urls");
    if (reachable == nullptr || !reachable->isBool() || !reachable->asBool()) return false;
    if (urls == nullptr || !urls->isArray()) return false;
    const std::string own = "http://127.0.0.1:" + std::to_string(connectorPort_);
    return std::ranges::any_of(urls->asArray(), [&](const json::Value& url) {
      return url.isString() && url.asString() == own;
    });
  }

  // The relay's last error as the page's status shows it: the relay reached the connector and
  // read that it has no central service to reach, or it did not.
  std::string relayError() const {
    const json::Value status = pageStatus();
    const json::Value* relay = status.find("relay");
    const json::Value* state = relay ? relay->find("state") : nullptr;
    const json::Value* error = state ? state->find("last_error") : nullptr;
    return error && error->isString() ? error->asString() : std::string();
  }

  // A terminal's call of the connector, with its token when it has one.
  httpserver::testing::RawResponse connectorCall(const std::string& path, const std::string& body,
                                                 const std::string& token = {}) const {
    httpserver::testing::RawRequest request{.method = "POST", .target = path};
    request.headers.push_back("Content-Type: application/json");
    if (!token.empty()) request.headers.push_back("Authorization: Bearer " + token);
    request.body = body;
    httpserver::testing::RawConnection connector(connectorPort_);
    if (!connector.send(httpserver::testing::requestBytes(request))) return {};
    return connector.read();
  }

  pid_t connectorOf(pid_t supervisor) const {
    for (const auto& child : service::testing::runningChildrenOf(supervisor)) {
      if (child.program == "scanlume-connector") return child.pid;
    }
    return 0;
  }
};

TEST_F(MovedPorts, EveryCallerFollowsItsListener) {
  // LAN discovery too, as on a store computer, rather than on a port the system picks.
  ProgramUnderTest& supervisor = startService({{"SCANLUME_CONNECTOR_DISCOVERY_PORT", ""}});
  ASSERT_TRUE(
      eventually([&] { return coreIsTheSupervisors(supervisor.pid()) && priceCheckAnswers(); },
                 kPatience, 50ms));
  const pid_t connector = connectorOf(supervisor.pid());
  ASSERT_NE(connector, 0);
  EXPECT_TRUE(
      eventually([&] { return testsupport::udpPortsOf(connector).contains(connectorPort_); }));

  ProgramUnderTest& desktop = startManager();
  ASSERT_TRUE(desktop.waitUntilListening(managerPort_));
  ASSERT_NO_FATAL_FAILURE(openPage());
  EXPECT_TRUE(eventually([&] { return pageSeesTheConnector(); }, kPatience, 100ms))
      << pageCall("GET", "/api/status").body;
  EXPECT_TRUE(
      eventually([&] { return relayError() == "relay is not configured"; }, kPatience, 100ms))
      << relayError();

  // The desktop manager's own calls: a terminal present at the connector is in the page's fleet.
  const auto activated = connectorCall("/api/local/device/activate",
                                       R"({"device_id":"agent-moved-port","name":"Касса 1"})");
  ASSERT_EQ(activated.status, 200) << activated.body;
  const json::Value reply = json::parse(activated.body).value_or(json::Value());
  const json::Value* token = reply.find("device_token");
  ASSERT_TRUE(token && token->isString()) << activated.body;
  const auto present = [&] {
    const auto beat =
        connectorCall("/api/device/heartbeat", R"({"agent_version":"3.1"})", token->asString());
    return beat.status == 200 &&
           pageCall("GET", "/api/fleet/status").body.find("agent-moved-port") != std::string::npos;
  };
  EXPECT_TRUE(eventually(present, kPatience, 500ms)) << pageCall("GET", "/api/fleet/status").body;
}

}  // namespace
}  // namespace scanlume::system
