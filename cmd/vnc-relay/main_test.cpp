// The relay program as the service supervisor runs it, beside the real connector whose edge
// status points at the fake central service: the status on its port, then a session from an
// open command to the fake VNC terminal.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "cmd/vnc-relay/relay_test_support.h"
#include "internal/files/files.h"
#include "internal/httpclient/client.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume::vncrelay {
namespace {

using testsupport::eventually;
using testsupport::freeLoopbackPort;
using testsupport::ProgramUnderTest;

class RelayProgram : public ::testing::Test {
 protected:
  // The fakes start before any child program because their URL and port go into the children's
  // settings and the open command.
  void SetUp() override {
    central_ = std::move(fakecentral::Service::start().value());
    terminal_ = std::move(fakevnc::Terminal::start().value());
  }

  Result<httpclient::Response> get(const std::string& url, const std::string& method = "GET") {
    httpclient::Request request;
    request.method = method;
    request.url = url;
    return client_.send(request);
  }

  // Members are destroyed in reverse order, so the programs in children_ go before the fakes they
  // are connected to and before the directory holding their data.
  testsupport::TempDir data_;
  std::unique_ptr<fakecentral::Service> central_;
  std::unique_ptr<fakevnc::Terminal> terminal_;
  std::vector<std::unique_ptr<ProgramUnderTest>> children_;
  httpclient::Client client_;
};

TEST_F(RelayProgram, ConnectsWithTheConnectorsSettingsAndCarriesASession) {
  // The connector gets only its data directory and ports from the environment, so the server URL,
  // id and token must be saved there before it starts.
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = central_->url();
  config.bundle.payload.connector_id = "c-1";
  config.bundle.payload.vnc_relay_token = "relay-token";
  ASSERT_TRUE(runtimecfg::ConfigStore(data_.path()).save(config));

  const std::uint16_t connectorPort = freeLoopbackPort();
  const std::uint16_t statusPort = freeLoopbackPort();
  const std::string connector = "127.0.0.1:" + std::to_string(connectorPort);
  const std::string status = "http://127.0.0.1:" + std::to_string(statusPort);
  children_.push_back(std::make_unique<ProgramUnderTest>(
      SCANLUME_CONNECTOR_BIN,
      std::map<std::string, std::string>{{"SCANLUME_CONNECTOR_DATA", data_.path().string()},
                                         {"SCANLUME_CONNECTOR_LISTEN", connector},
                                         {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"}}));
  children_.push_back(std::make_unique<ProgramUnderTest>(
      SCANLUME_RELAY_BIN,
      std::map<std::string, std::string>{
          {"SCANLUME_VNC_RELAY_EDGE_STATUS_URL", "http://" + connector + "/api/edge/status"},
          {"SCANLUME_VNC_RELAY_STATUS_LISTEN", status.substr(7)},
          {"SCANLUME_VNC_RELAY_ALLOW_LOOPBACK_TARGETS", "1"}}));
  ASSERT_TRUE(children_[0]->waitUntilListening(connectorPort)) << "the connector did not start";
  ASSERT_TRUE(children_[1]->waitUntilListening(statusPort)) << "the relay did not start";

  // The relay may ask for its settings before the connector answers; it then sleeps 3 seconds and
  // tries again, so the wait leaves room for several rounds.
  auto control = central_->waitControl(0, std::chrono::seconds(60));
  ASSERT_TRUE(control) << "the relay did not connect";
  EXPECT_EQ(control->upgrade().query.at("relay_token"), "relay-token");

  json::Value shown;
  // The central service can see the upgrade before the relay has marked itself connected, so the
  // status is polled. A body that is not JSON becomes null and counts as not yet.
  ASSERT_TRUE(eventually([&] {
    auto reply = get(status + "/status");
    if (!reply || reply->status != 200) return false;
    shown = reply->json().value_or(nullptr);
    return shown.isObject() && shown.find("connected")->asBool();
  })) << json::write(shown);
  // Comparing a list pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : shown.asObject()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "last_seen_at", "last_error", "sessions",
                                            "rss_bytes", "heap_alloc_bytes", "heap_sys_bytes",
                                            "goroutines"}));
  EXPECT_GT(shown.find("rss_bytes")->toUint64().value_or(0), 0u);
  EXPECT_GE(shown.find("goroutines")->toInt64().value_or(0), 1);

  auto head = get(status + "/status", "POST");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(head->body.ends_with("}\n"));
  // The path must match exactly: a trailing slash, the bare root and a longer name each get 404.
  for (const std::string path : {"/status/", "/", "/statusx"}) {
    auto missing = get(status + path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404) << path;
  }

  control->sendText(
      json::write(json::Value::object({{"type", "open"},
                                       {"session_id", "s1"},
                                       {"device_ip", "127.0.0.1"},
                                       {"port", std::to_string(terminal_->port())}})));
  // An RFB server speaks first, so the greeting needs nothing from the viewer. Its 12 bytes are
  // "RFB 003.008" and a newline, and their arrival shows that the terminal's bytes reach the
  // viewer.
  auto viewer = central_->waitSession("s1");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->receive(12), "RFB 003.008\n");
  ASSERT_TRUE(eventually([&] {
    auto reply = get(status + "/status");
    return reply && reply->json() && reply->json()->find("sessions")->toInt64() == 1;
  }));
}

// Its status port held by another program, the relay runs on without its status route and says
// why in its log, which the supervisor keeps in scanlume-vnc-relay.log.
TEST_F(RelayProgram, AHeldStatusPortIsSaidInItsLog) {
  // Declared before the relay so that the port stays taken until the relay object is gone.
  const testsupport::TakenPort held;
  const std::filesystem::path output = data_.path() / "relay.out";
  const std::string address = "127.0.0.1:" + std::to_string(held.port());
  // bash takes the relay's path as $0 and the log file as $1. exec puts the relay in the shell's
  // own process, so hasEnded below tells of the relay and not of a shell around it.
  ProgramUnderTest relay(
      {"/bin/bash", "-c", "exec \"$0\" 2>\"$1\"", SCANLUME_RELAY_BIN, output.string()},
      testsupport::environmentWith({{"SCANLUME_VNC_RELAY_STATUS_LISTEN", address},
                                    {"SCANLUME_VNC_RELAY_EDGE_STATUS_URL",
                                     central_->url() + "/api/edge/status"}}));
  const std::string said = "relay status: listen tcp " + address + ": Address already in use";
  std::string text;
  EXPECT_TRUE(eventually([&] {
    // The file may not exist yet when first read, so a failed read counts as empty text.
    text = files::readFile(output).value_or("");
    return text.find(said) != std::string::npos;
  })) << text;
  // The logged line means serving the status has already failed, so a live process shows that main
  // went on to run.
  EXPECT_FALSE(relay.hasEnded());
}

}  // namespace
}  // namespace scanlume::vncrelay
