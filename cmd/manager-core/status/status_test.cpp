#include "cmd/manager-core/status/status.h"

#include <gtest/gtest.h>

#include "cmd/connector/runtime/routes.h"
#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/front/test_support.h"
#include "cmd/manager-core/shared/replies.h"
#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "internal/httpserver/replies.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"
#include "testing/support/eventually.h"

namespace scanlume::managercore {
namespace {

using testing::Peer;

// A peer that answers every request of one path with a fixed status and body.
std::unique_ptr<Peer> answering(std::string path, int status, std::string body) {
  auto peer = std::make_unique<Peer>();
  // Status and body are captured by copy, because the handler runs long after this function's
  // parameters are gone.
  peer->handle(std::move(path), [=](httpserver::Request&, httpserver::ResponseWriter& w) {
    w.writeHeader(status);
    w.write(body);
  });
  // The route is registered first, as a peer's routes are fixed once it listens.
  peer->start();
  return peer;
}

// Peers on loopback that answer, given all the time they need: on a machine loaded with builds
// a reply can take longer than the status's own limits, and these tests are about what a reply
// shows, not how soon it comes.
CoreOptions answeringPeers(std::string connectorURL, std::string relayURL = "") {
  CoreOptions options{.connectorURL = std::move(connectorURL),
                      .connectorStatusLimit = testsupport::kPatience,
                      .relayStatusLimit = testsupport::kPatience};
  // An empty relayURL keeps the value CoreOptions starts with instead of overwriting it with an
  // empty address.
  if (!relayURL.empty()) options.relayURL = std::move(relayURL);
  return options;
}

// The keys stand in alphabetical order, the same order json::sortKeys gives the merged state in
// the test of a running relay.
json::Value relayDefaults() {
  return json::parse(R"({"connected":false,"goroutines":0,"heap_alloc_bytes":0,"heap_sys_bytes":0,)"
                     R"("rss_bytes":0,"sessions":0})")
      .value();
}

// Shared steps of the HTTP tests: status() fetches and parses the reply, and at() walks into it
// one key at a time.
class StatusTest : public testing::CoreTest {
 protected:
  json::Value status() {
    const auto response = get("/api/status");
    EXPECT_EQ(response.status, 200) << response.body;
    return testing::bodyOf(response);
  }
  // Returns a reference into the given value, so a result taken from a temporary must be used in
  // the same expression or copied. A missing key records a failure and yields null, which lets the
  // test go on to its other checks.
  static const json::Value& at(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    EXPECT_NE(member, nullptr) << key;
    // Static, so that the reference returned for a missing key stays valid after the call.
    static const json::Value missing;
    return member ? *member : missing;
  }
};

TEST_F(StatusTest, ConnectorAndRelayDownShowRedAndTheDefaults) {
  clock::ManualClock clock;
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  // The clock is not moved in this test, so the age expected below is 1704067200 - (1704067200 -
  // 90) = 90 seconds.
  config.last_sync_at = 1704067200 - 90;
  ASSERT_TRUE(configStore_.save(config));
  startCore(CoreOptions{.clock = &clock});

  const json::Value reply = status();
  EXPECT_EQ(at(reply, "ok"), json::Value(true));
  EXPECT_EQ(at(reply, "version"), json::Value(kVersion));
  EXPECT_EQ(at(reply, "service"), json::Value("не работает"));
  EXPECT_EQ(at(reply, "adb_ok"), json::Value(false));
  EXPECT_EQ(at(at(reply, "relay"), "state"), relayDefaults());
  EXPECT_EQ(at(reply, "data_hub"),
            json::parse(R"({"available":false,"error":"data_hub_unavailable"})").value());

  const json::Value& connector = at(reply, "connector");
  EXPECT_EQ(at(connector, "state"), json::Value("red"));
  EXPECT_EQ(at(connector, "label"), json::Value("Локальный Connector не запущен"));
  EXPECT_EQ(at(connector, "reachable"), json::Value(false));
  EXPECT_EQ(at(connector, "connector_version"), json::Value(kVersion));
  EXPECT_TRUE(at(connector, "devices").isNull());
  EXPECT_TRUE(at(connector, "catalog").isNull());
  const std::string error = at(connector, "devices_error").asString();
  // The text goes on with the port and the transport's own words, which vary, so the start alone
  // is compared.
  EXPECT_TRUE(error.starts_with("Get \"http://127.0.0.1:")) << error;
  EXPECT_EQ(at(connector, "last_sync_age_sec"), json::Value(90));
  const auto& urls = at(connector, "local_urls").asArray();
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.front(), json::Value("http://127.0.0.1:8096"));
  // The addresses after the first are not fixed by the test, so the expected device URL is worked
  // out from the list in the reply itself.
  std::vector<std::string> texts;
  for (const auto& url : urls) texts.push_back(url.asString());
  EXPECT_EQ(at(connector, "device_server_url"), json::Value(deviceServerURL(texts)));
  // The status made sure of the installation's identity and saved it.
  EXPECT_FALSE(configStore_.load()->installation_id.empty());
}

TEST_F(StatusTest, ARunningConnectorAndRelayAreShownAsTheyReport) {
  // The connector's real runtime routes, with one present terminal.
  runtime::RuntimeState state;
  // The token given here is looked for again below, where the reply must have it blanked.
  state.onlineDevices = [] {
    return json::Array{
        json::parse(R"({"device_id":"cc600-1","token":"t0k3n","name":"Вход"})").value()};
  };
  // Declared after the state its routes point to, so it is destroyed first and no handler outlives
  // that state.
  Peer connector;
  runtime::registerRoutes(connector.router(),
                          {.dataDir = dir_, .config = &configStore_, .state = &state});
  connector.start();
  auto relay = answering("/status", 200, R"({"connected":true,"sessions":2,"last_error":""})");
  startCore(answeringPeers(connector.url(), relay->url()));

  const json::Value reply = status();
  EXPECT_EQ(at(reply, "service"), json::Value("работает"));
  const json::Value& connectorView = at(reply, "connector");
  EXPECT_EQ(at(connectorView, "state"), json::Value("green"));
  EXPECT_EQ(at(connectorView, "reachable"), json::Value(true));
  EXPECT_EQ(at(connectorView, "devices_error"), json::Value(""));
  ASSERT_TRUE(at(connectorView, "devices").isArray());
  const json::Value& device = at(connectorView, "devices").asArray().at(0);
  EXPECT_EQ(at(device, "device_id"), json::Value("cc600-1"));
  // The key stays in the reply but its value is emptied: "t0k3n" went in and "" comes out.
  EXPECT_EQ(at(device, "token"), json::Value(""));
  EXPECT_EQ(at(at(connectorView, "catalog"), "phase"), json::Value("unavailable"));
  EXPECT_TRUE(at(connectorView, "wince_gateway").isObject());
  EXPECT_EQ(at(connectorView, "local_urls").asArray().front(),
            json::Value("http://127.0.0.1:8096"));

  // The expected state is the defaults with the relay's three values laid over them; counters the
  // relay did not send, such as goroutines, stay 0.
  json::Value relayState = relayDefaults();
  relayState.asObject().set("connected", true);
  relayState.asObject().set("sessions", 2);
  relayState.asObject().set("last_error", "");
  // last_error is not among the defaults, so sorting is what puts it in its place, between
  // heap_sys_bytes and rss_bytes.
  json::sortKeys(relayState);
  EXPECT_EQ(at(at(reply, "relay"), "state"), relayState);
}

// One connector reply and the error text it must leave in ConnectorRuntime; an empty devicesError
// means not reachable, yet with no error text.
struct ConnectorReplyCase {
  int status;
  std::string body;
  std::string devicesError;
};

TEST_F(StatusTest, AConnectorReplyCountsOnlyAsA200JSONObject) {
  // The first body is not JSON and the second is valid JSON but an array, so both count as a bad
  // status. The 403 carries a proper object and is still not reachable, but its error stays empty.
  const std::vector<ConnectorReplyCase> cases = {
      {200, "<html>busy</html>", "bad connector status"},
      {200, "[1,2]", "bad connector status"},
      {403, R"({"ok":false,"detail":"loopback_only"})", ""},
  };
  for (const ConnectorReplyCase& c : cases) {
    auto connector = answering("/api/runtime/status", c.status, c.body);
    CoreOptions options = answeringPeers(connector->url());
    options.dataDir = dir_;
    // The temporary Core lives until the end of this full expression, which keeps the pointers in
    // its status context valid during the call. The runtime is returned by value and can be used
    // afterwards.
    ConnectorRuntime runtime = connectorRuntimeStatus(Core(std::move(options)).statusContext());
    EXPECT_FALSE(runtime.reachable) << c.body;
    EXPECT_EQ(runtime.error, c.devicesError) << c.body;
  }
  // A relay that does not answer 200 with an object leaves the defaults.
  auto relay = answering("/status", 500, R"({"connected":true})");
  // The relay limit is left at its default here: a reply that comes too late leaves the same
  // defaults as the refused 500, so the timing cannot change the result.
  EXPECT_EQ(mapObject(relayStatus(
                Core(CoreOptions{.dataDir = dir_, .relayURL = relay->url()}).statusContext())),
            relayDefaults());
}

TEST_F(StatusTest, AnOpenDataHubShowsItsStatus) {
  startCore();
  // Starting the core does not open the hub by itself; without this call the reply would be the
  // data_hub_unavailable object seen in the first test.
  ASSERT_TRUE(core().openDataHub());
  // Copied into a value, because at() returns a reference into the temporary reply, which is gone
  // after this line.
  const json::Value hub = at(status(), "data_hub");
  // The "available" key belongs to the reply for a hub that is not open, so its absence shows that
  // the hub's own status was sent.
  EXPECT_EQ(hub.find("available"), nullptr);
  EXPECT_EQ(at(hub, "hub_dir"), json::Value((dir_ / "DataHub").string()));
}

TEST_F(StatusTest, LastSyncInTheFutureIsNoAge) {
  clock::ManualClock clock;
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  // The sync lies 600 seconds ahead of the clock, so the plain difference is -600 and the reply
  // must show 0.
  config.last_sync_at = 1704067200 + 600;
  ASSERT_TRUE(configStore_.save(config));
  startCore(CoreOptions{.clock = &clock});
  EXPECT_EQ(at(at(status(), "connector"), "last_sync_age_sec"), json::Value(0));
}

// The status and the configuration read write config.json back, but only what would change
// it: an identity the first read makes is saved, and later reads leave the file as it is.
TEST_F(StatusTest, ReadsWriteTheConfigurationBackOnlyWhenItWouldChange) {
  startCore();
  const std::filesystem::path file = dir_ / "config.json";
  // Looks at the file anew on each call; a changed identity is how the test sees that config.json
  // was written.
  auto identity = [&] { return files::fileIdentity(file).value().value(); };
  // Each route takes a turn as the first reader, the one that has to create and save the identity.
  for (const std::string path : {"/api/status", "/api/config"}) {
    SCOPED_TRACE(path);
    // Saving the defaults also wipes the identity left by the previous round, so the second path
    // starts from the same state as the first.
    ASSERT_TRUE(configStore_.save(runtimecfg::DefaultConfig()));  // no identity yet
    ASSERT_TRUE(configStore_.load()->installation_id.empty());
    const files::FileIdentity stored = identity();

    ASSERT_EQ(get(path).status, 200);
    const files::FileIdentity saved = identity();
    EXPECT_NE(saved, stored);
    const runtimecfg::RuntimeConfig withIdentity = configStore_.load().value();
    EXPECT_FALSE(withIdentity.installation_id.empty());

    // Both routes read again after the identity is saved, and neither may touch the file,
    // whichever of them made the identity.
    for (const std::string again : {"/api/status", "/api/config"}) {
      ASSERT_EQ(get(again).status, 200);
      EXPECT_EQ(identity(), saved) << again;
    }
    EXPECT_EQ(configStore_.load()->installation_id, withIdentity.installation_id);
  }
}

// Builds a configuration in memory from the two inputs of storeLogoURL; the settings text must be
// a JSON object, since value() and asObject() are called on it unchecked.
runtimecfg::RuntimeConfig withSettings(std::string_view settings, std::string serverURL) {
  runtimecfg::RuntimeConfig config;
  config.server_url = std::move(serverURL);
  config.bundle.payload.settings = json::parse(settings).value().asObject();
  return config;
}

TEST(StoreLogoURL, Table) {
  struct Case {
    std::string settings;
    std::string server;
    std::string logo;
  };
  // A relative logo lands under the server's path whether or not that path ends in a slash:
  // "media/logo.png" on /base and on /base/ both give /base/media/logo.png. With a leading slash
  // it starts from the host, which drops /base. A scheme other than http or https, a relative path
  // without a server, a null logo or a show_logo that is not truthy gives an empty result, while a
  // missing show_logo counts as on.
  const std::vector<Case> cases = {
      {R"({"logo_url":"https://cdn.example/logo.png"})", "", "https://cdn.example/logo.png"},
      {R"({"logo_url":"media/logo.png"})", "https://c.example/base/",
       "https://c.example/base/media/logo.png"},
      {R"({"logo_url":"media/logo.png"})", "https://c.example/base",
       "https://c.example/base/media/logo.png"},
      {R"({"logo_url":"/media/logo.png"})", "https://c.example/base/",
       "https://c.example/media/logo.png"},
      {R"({"logo_url":"ftp://c.example/logo.png"})", "https://c.example/", ""},
      {R"({"logo_url":"media/logo.png"})", "", ""},
      {R"({"logo_url":"https://cdn.example/l.png","show_logo":false})", "", ""},
      {R"({"logo_url":"https://cdn.example/l.png","show_logo":"1"})", "",
       "https://cdn.example/l.png"},
      {R"({"logo_url":"https://cdn.example/l.png","show_logo":1})", "",
       "https://cdn.example/l.png"},
      {R"({"logo_url":"https://cdn.example/l.png","show_logo":"yes"})", "", ""},
      {R"({"logo_url":null})", "https://c.example/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storeLogoURL(withSettings(c.settings, c.server)), c.logo) << c.settings;
  }
  // A configuration with no settings at all must also give an empty URL.
  EXPECT_EQ(storeLogoURL(runtimecfg::RuntimeConfig{}), "");
}

TEST(Truthy, Table) {
  // Texts are trimmed and compared without regard to case, so " TRUE " passes, and a number need
  // not be whole.
  for (const char* yes : {"true", "1", "2.5", R"("t")", R"(" TRUE ")", R"("True")", R"("1")"}) {
    EXPECT_TRUE(truthy(json::parse(yes).value())) << yes;
  }
  // "yes" is not one of the true forms, and null or an array is false whatever it holds.
  for (const char* no : {"false", "0", "null", "[1]", R"("yes")", R"("0")", R"("")"}) {
    EXPECT_FALSE(truthy(json::parse(no).value())) << no;
  }
}

TEST(DeviceServerURL, PrefersAnAddressOffLoopback) {
  EXPECT_EQ(deviceServerURL({}), "http://127.0.0.1:8096");
  EXPECT_EQ(deviceServerURL({"http://127.0.0.1:8096", "http://192.168.1.20:8096"}),
            "http://192.168.1.20:8096");
  EXPECT_EQ(deviceServerURL({"http://127.0.0.1:8096", "http://127.0.0.1:9000"}),
            "http://127.0.0.1:8096");
}

TEST(LocalSource, ConfiguredAndCredentialsPerMode) {
  runtimecfg::RuntimeConfig config;
  config.source_connection_mode = "http";
  // Blanks count as no address: the http source is still configured, but it has no credentials to
  // be reached with.
  config.ws_base_url = "  ";
  EXPECT_TRUE(localSourceConfigured(config));
  EXPECT_FALSE(localSourceCredentialsConfigured(config));
  config.source_connection_mode = "pg";
  config.pg_host = "db";
  config.pg_database = "shop";
  config.pg_user = "reader";
  // Host, database and user are enough for the credentials check, while the source is not
  // configured until it also has a product query.
  EXPECT_FALSE(localSourceConfigured(config));
  EXPECT_TRUE(localSourceCredentialsConfigured(config));
  config.pg_product_sql = "select";
  EXPECT_TRUE(localSourceConfigured(config));
}

// Supplies the data folder in which each case below replaces the binding file that storeName
// reads.
class StoreNameTest : public runtimecfg::testing::DataDirTest {};

TEST_F(StoreNameTest, AnActiveBindingNamesTheStore) {
  runtimecfg::RuntimeConfig config;
  config.bundle.payload.store_name = " Магазин №1 ";
  // With no binding file the bundle's name is used, trimmed of its outer blanks.
  EXPECT_EQ(storeName(dir_, config), "Магазин №1");
  put("corvel-delivery-binding.json",
      R"({"active":true,"store_name":" Склад ","installation_token":"tok","store_id":"x"})");
  // An active binding with a token wins over the bundle, and its name is trimmed too.
  EXPECT_EQ(storeName(dir_, config), "Склад");
  put("corvel-delivery-binding.json",
      R"({"active":false,"store_name":"Склад","installation_token":"tok"})");
  // An inactive binding is passed over even though it has a token and a name.
  EXPECT_EQ(storeName(dir_, config), "Магазин №1");
  put("corvel-delivery-binding.json",
      R"({"active":true,"store_name":"Склад","installation_token":" "})");
  // A token made of blanks counts as none, so the active binding does not name the store.
  EXPECT_EQ(storeName(dir_, config), "Магазин №1");
  put("corvel-delivery-binding.json", R"({"active":"yes","store_name":"Склад"})");
  // Here "active" is a text instead of a boolean and there is no token, so the bundle's name
  // stands.
  EXPECT_EQ(storeName(dir_, config), "Магазин №1");
}

}  // namespace
}  // namespace scanlume::managercore
