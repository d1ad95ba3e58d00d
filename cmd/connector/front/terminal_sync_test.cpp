// A terminal's activation or claim reports it to the central service through the runtime sync,
// and answers within one exchange's time though the central service holds its reply.
#include <gtest/gtest.h>

#include <future>

#include "cmd/connector/front/connector.h"
#include "cmd/connector/front/front.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpclient/client.h"
#include "internal/runtimecfg/store.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/support/temp_dir.h"

namespace scanlume::connector {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A connector of its own installed at the fake central service, on a loopback port.
class TerminalSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    central_ = std::move(fakecentral::ManagerApi::start().value());
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.server_url = central_->url();
    config.installation_token = "t0ken";
    ASSERT_TRUE(runtimecfg::ConfigStore(dir_.path(), clock_).save(config));
    connector_.start();
    auto server = httpserver::Server::listen(serverOptions("127.0.0.1:0"), connector_.handler());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }

  // A held reply goes before the connector and the central service stop.
  void TearDown() override { release_.set_value(); }

  std::future<Result<httpclient::Response>> post(std::string path, const json::Value& body) {
    return std::async(std::launch::async, [this, path = std::move(path), body] {
      httpclient::Client client;
      return client.send(httpclient::jsonRequest(
          "POST", "http://127.0.0.1:" + std::to_string(server_->port()) + path, body));
    });
  }

  // A terminal heard twice over HTTP, so the manager may claim it.
  void announcePending(const std::string& deviceID) {
    terminals::DiscoveryAnnounce announce;
    announce.device_id = deviceID;
    announce.hardware_id = "HW-" + deviceID;
    announce.device_type = "cc600";
    announce.agent_version_code = 2800;
    announce.boot_id = "boot-1";
    const std::int64_t now = connector_.devices.nowUnix();
    for (int i = 0; i < 2; ++i) connector_.pending.recordPendingProbe("127.0.0.1", now, announce);
  }

  std::promise<void> release_;
  testsupport::TempDir dir_;
  clock::ManualClock clock_;
  std::unique_ptr<fakecentral::ManagerApi> central_;
  Connector connector_{{.dataDir = dir_.path(),
                        .clock = &clock_,
                        .lanDiscovery = {.address = "127.0.0.1", .port = 0, .rebind = {}}}};
  std::unique_ptr<httpserver::Server> server_;
};

TEST_F(TerminalSyncTest, ActivationsAndClaimsAnswerThoughTheCentralServiceHoldsItsReply) {
  central_->replyToSync({.hold = release_.get_future().share()});
  // The loop's first run, 3 s after the start, is under way and held.
  for (int i = 0; i < 10 && !central_->waitForSyncs(1, milliseconds(200)); ++i) {
    clock_.advance(seconds(1));
  }
  ASSERT_TRUE(central_->waitForSyncs(1));

  struct Case {
    std::string path;
    json::Value body;
  };
  const std::vector<Case> cases = {
      {"/api/local/device/activate",
       json::Value::object({{"device_id", "cc600-client-1"}, {"device_type", "cc600"}})},
      {"/api/local/device/claim-pending",
       json::Value::object({{"device_id", "cc600-agent-claimed1"},
                            {"hardware_id", "HW-cc600-agent-claimed1"},
                            {"boot_id", "boot-1"},
                            {"ip", "127.0.0.1"},
                            {"token", "claimed-token-0123456789abcdef"},
                            {"activation_code", "048151"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    announcePending("cc600-agent-claimed1");
    auto reply = post(c.path, c.body);
    // Within the exchange's 15 s on the connector's clock, with room for a slow start.
    bool answered = false;
    for (int s = 0; s < 30 && !answered; ++s) {
      answered = reply.wait_for(milliseconds(100)) == std::future_status::ready;
      if (!answered) clock_.advance(seconds(1));
    }
    ASSERT_TRUE(answered);
    auto got = reply.get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200) << got->body;
  }
  EXPECT_EQ(central_->syncs().size(), 1u);
}

}  // namespace
}  // namespace scanlume::connector
