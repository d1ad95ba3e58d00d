/*
 * Runs the core over a real configuration store and calls its terminal routes, with small HTTP
 * peers in the places of the central service and the connector. A test saves the configuration it
 * needs, starts the core and compares status and body of the reply. Where the peer changes from
 * case to case, the core is started anew for each and stopped before that peer goes away.
 * FakeCentral also records the requests that reach it, so the tests can check what was sent and
 * that nothing was.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "cmd/manager-core/front/test_support.h"
#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::managercore {
namespace {

using testing::Call;
using testing::Peer;

class TerminalSettingsTest : public testing::CoreTest {
 protected:
  // A failed ASSERT leaves only this helper; the test that called it goes on and is reported as
  // failed.
  void save(const runtimecfg::RuntimeConfig& config) { ASSERT_TRUE(configStore_.save(config)); }
};

TEST_F(TerminalSettingsTest, DeviceConfigTakesTheStoreSettingsOrTheirDefaults) {
  struct Case {
    std::string settings;  // empty: no bundle settings
    std::string password;  // empty: the default
    std::int64_t port;
  };
  // JSON null counts as no password, and the number 1357 becomes the text "1357". Ports 70000 and
  // 0 are out of range and "59o1" is no number, so these fall back to 5900, while 5.9e3 is 5900 by
  // its value.
  const std::vector<Case> cases = {
      {"", "", 5900},
      {R"({"vnc_password":"2468"})", "2468", 5900},
      {R"({"vnc_password":null,"vnc_port":5901})", "", 5901},
      {R"({"vnc_port":"5901"})", "", 5901},
      {R"({"vnc_port":" 5902 "})", "", 5902},
      {R"({"vnc_port":70000})", "", 5900},
      {R"({"vnc_port":0})", "", 5900},
      {R"({"vnc_port":"59o1"})", "", 5900},
      {R"({"vnc_password":1357,"vnc_port":5.9e3})", "1357", 5900},
  };
  // Started once, before the first save: each case then has to show up in the next reply, which
  // holds only if the route reads the configuration at every request.
  startCore();
  std::string defaultPassword;
  for (const Case& c : cases) {
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.bundle.payload.store_id = 42;
    config.bundle.payload.store_name = "Магазин №1";
    if (!c.settings.empty()) config.bundle.payload.settings = json::parse(c.settings)->asObject();
    save(config);

    const auto response = get("/api/device-config");
    ASSERT_EQ(response.status, 200) << response.body;
    const json::Value reply = testing::bodyOf(response);
    std::string password = reply.find("vnc_password")->asString();
    // The default password is not spelled out here. The first case that falls back to it sets the
    // text which the later ones must repeat; beyond that only its length of four is fixed.
    if (c.password.empty()) {
      EXPECT_EQ(password.size(), 4u) << c.settings;
      if (defaultPassword.empty()) defaultPassword = password;
      EXPECT_EQ(password, defaultPassword) << c.settings;
    } else {
      EXPECT_EQ(password, c.password) << c.settings;
    }
    EXPECT_EQ(*reply.find("vnc_port"), json::Value(c.port)) << c.settings;
    EXPECT_EQ(*reply.find("store_id"), json::Value(42));
    EXPECT_EQ(*reply.find("store_name"), json::Value("Магазин №1"));
    // Computed from the password in the reply, so the check also covers the cases that use the
    // default.
    EXPECT_EQ(*reply.find("config_sha256"),
              json::Value(crypto::sha256Hex(password + std::to_string(c.port))))
        << c.settings;
  }
}

// The central service's rename method; records what reaches it.
class FakeCentral {
 public:
  // The handler takes status and reply by value but records through `this`, so the object has to
  // stay at its address once it is built.
  FakeCentral(int status, std::string reply) {
    peer_.handle("/api/connector/manager/device/rename",
                 [=, this](httpserver::Request& request, httpserver::ResponseWriter& w) {
                   std::lock_guard lock(mu_);
                   queries_.push_back(request.rawQuery);
                   // A body that cannot be read is recorded as empty, which keeps queries_ and
                   // bodies_ the same length.
                   bodies_.push_back(request.readAll(1 << 20).value_or(""));
                   w.writeHeader(status);
                   w.write(reply);
                 });
    peer_.start();
  }
  std::string url() const { return peer_.url(); }
  // The copy is made while the lock is held, so a request that arrives meanwhile cannot change the
  // vector under it.
  std::vector<std::string> queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  Peer peer_;
  std::mutex mu_;
  std::vector<std::string> queries_;
  std::vector<std::string> bodies_;
};

// Sets the three values without which no central address is built: server address, installation
// token and connector id. The blanks around the id must be trimmed off and the one inside kept, so
// " conn 7 " is sent as "conn+7" and the token is derived from "conn 7".
runtimecfg::RuntimeConfig activated(std::string serverURL) {
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = std::move(serverURL);
  config.installation_token = "installation-secret";
  config.bundle.payload.connector_id = " conn 7 ";
  return config;
}

// centralStatus and centralReply are what the central service gives; status and reply are what the
// core must make of them.
struct RenameCase {
  std::string name;
  int centralStatus;
  std::string centralReply;
  int status;
  std::string reply;  // the whole reply body
};

TEST_F(TerminalSettingsTest, RenameGoesToTheCentralServiceAndPassesItsAnswerOn) {
  // The first row has its keys out of order to show the sorting, at the inner level too. The
  // central service's 404 and its "ok":false both become 502, but only the 404 keeps its own
  // reason; the other gets the fixed text.
  const std::vector<RenameCase> cases = {
      {"renamed", 200, R"({"ok":true,"device":{"name":"Вход","id":"d1"}})", 200,
       R"({"device":{"id":"d1","name":"Вход"},"ok":true})"},
      {"answer without ok", 200, R"({"renamed":1})", 200, R"({"renamed":1})"},
      {"refused with its reason", 404, R"({"detail":"device_not_found"})", 502,
       R"({"detail":"device_not_found","error":"device_not_found","ok":false})"},
      {"not confirmed", 200, R"({"ok":false,"detail":"lost"})", 502,
       R"({"detail":"device_rename_failed","error":"device_rename_failed","ok":false})"},
  };
  for (const RenameCase& c : cases) {
    // A new peer for each case, so that exactly one recorded request is expected below.
    FakeCentral central(c.centralStatus, c.centralReply);
    // The added "/" checks that the address and the path are joined without a double slash, which
    // would miss the peer's route.
    save(activated(central.url() + "/"));
    startCore();
    const auto response =
        post("/api/device/rename-network",
             R"({"device_id":" d1 ","device_type":"cc600","name":" Вход ","extra":1})");
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.reply + "\n") << c.name;
    ASSERT_EQ(central.bodies().size(), 1u) << c.name;
    // The blanks around the id and the name are gone, and so is the field "extra": the body is
    // built from the known fields and not copied.
    EXPECT_EQ(central.bodies()[0], R"({"device_id":"d1","device_type":"cc600","name":"Вход"})");
    // Read after the request, since the identity is made and saved in its course; the query must
    // carry the very ids that were stored.
    const auto config = configStore_.load().value();
    EXPECT_EQ(central.queries()[0],
              "connector_id=conn+7&installation_id=" + config.installation_id +
                  "&machine_id=" + config.machine_id +
                  "&manager_token=" + crypto::sha256Hex("scanlume-manager-v1conn 7"));
    // Stops the core while this case's peer still exists; the next case starts a new one.
    server_.reset();
  }
}

// The stored configuration is activated at first, so the 400s and the 405 come from the request
// alone. Activation is taken away only for the last call, and the single check at the end covers
// all four requests.
TEST_F(TerminalSettingsTest, RenameRefusalsNeverReachTheCentralService) {
  FakeCentral central(200, R"({"ok":true})");
  save(activated(central.url()));
  startCore();
  const auto blank = post("/api/device/rename-network", R"({"device_id":"d1","name":"   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(testing::bodyOf(blank).find("error")->asString(), "device_id_and_name_required");
  EXPECT_EQ(post("/api/device/rename-network", R"({"device_id":1,"name":"x"})").status, 400);
  EXPECT_EQ(call(Call("GET", "/api/device/rename-network")).status, 405);

  runtimecfg::RuntimeConfig unactivated = activated(central.url());
  unactivated.installation_token.clear();
  save(unactivated);
  const auto refused = post("/api/device/rename-network", R"({"device_id":"d1","name":"x"})");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(testing::bodyOf(refused).find("error")->asString(), "manager_not_activated");
  EXPECT_TRUE(central.queries().empty());
}

// The error text of the failed call includes the address. Finding the parameter with REDACTED
// shows that the address really is in the text, which gives the second check, that the token is
// absent, its meaning.
TEST_F(TerminalSettingsTest, AnUnreachableCentralServiceNeverShowsTheManagerToken) {
  save(activated(testing::closedURL()));
  startCore();
  const auto response = post("/api/device/rename-network", R"({"device_id":"d1","name":"x"})");
  EXPECT_EQ(response.status, 502);
  const std::string error = testing::bodyOf(response).find("error")->asString();
  EXPECT_NE(error.find("manager_token=REDACTED"), std::string::npos) << error;
  EXPECT_EQ(error.find(crypto::sha256Hex("scanlume-manager-v1conn 7")), std::string::npos);
}

TEST_F(TerminalSettingsTest, SourceTestPassesTheConnectorsAnswerOn) {
  struct Case {
    int connectorStatus;
    std::string connectorReply;
    int status;
    std::string reply;
  };
  // The rows cover a success with its keys sorted, an error whose status and detail are kept, and
  // an error without detail, which keeps its status and gets the fixed text.
  const std::vector<Case> cases = {
      {200, R"({"ok":true,"mode":"pg","message":"source_responded"})", 200,
       R"({"message":"source_responded","mode":"pg","ok":true})"},
      {503, R"({"ok":false,"detail":"connection refused"})", 503,
       R"({"detail":"connection refused","error":"connection refused","ok":false})"},
      {500, "{}", 500,
       R"({"detail":"источник данных недоступен","error":"источник данных недоступен","ok":false})"},
  };
  for (const Case& c : cases) {
    Peer connector;
    connector.handle("/api/internal/source-test",
                     [&](httpserver::Request& request, httpserver::ResponseWriter& w) {
                       EXPECT_EQ(request.method, "POST");
                       w.writeHeader(c.connectorStatus);
                       w.write(c.connectorReply);
                     });
    connector.start();
    // The core is given the connector's address at its start, so each case needs a core of its
    // own.
    startCore(CoreOptions{.connectorURL = connector.url()});
    const auto response = post("/api/source/test", "");
    EXPECT_EQ(response.status, c.status) << c.connectorReply;
    EXPECT_EQ(response.body, c.reply + "\n");
    server_.reset();
  }
}

TEST_F(TerminalSettingsTest, SourceTestWithoutConnector) {
  startCore();
  const auto response = post("/api/source/test", "");
  EXPECT_EQ(response.status, 503);
  // Only the beginning is compared; the rest is the HTTP client's own error text.
  EXPECT_TRUE(testing::bodyOf(response).find("error")->asString().starts_with(
      "локальный Connector недоступен: "));
  // The method is checked before the connector is called, so the answer is 405 and not 503.
  EXPECT_EQ(get("/api/source/test").status, 405);
}

}  // namespace
}  // namespace scanlume::managercore
