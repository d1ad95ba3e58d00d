/*
 * Checks the connector's loopback routes by sending requests to a test server and comparing the
 * replies with what lies in the data folder. A test typically saves a starting configuration
 * through the store, calls a route, then reads the reply's JSON and loads the configuration again
 * to see what was really written. Status tests also plug providers into the shared RuntimeState,
 * which the server consults while answering. The trusted central key may come from an environment
 * variable, so that process-wide setting is cleared after each test.
 */
#include "cmd/connector/runtime/routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cmd/connector/runtime/local_urls.h"
#include "cmd/connector/runtime/test_support.h"
#include "internal/files/files.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"

namespace scanlume::runtime {
namespace {

using testing::bodyOf;
using testing::Call;
using testing::RoutesServer;
using testing::Signer;

// Shortens the expected JSON below: the initializer_list parameter lets each {name, value} pair
// become a Member without naming the type, and calls can nest.
json::Value object(std::initializer_list<json::Member> members) {
  return json::Value::object(members);
}

// Joins the temporary data folder and store of DataDirTest with a server over the same folder. A
// value saved through the store is therefore what the routes read, and a value saved by a route is
// what the store loads. GoogleTest builds a new fixture object for each test, so providers set in
// one test are gone in the next.
class RuntimeRoutesTest : public runtimecfg::testing::DataDirTest {
 protected:
  // The environment belongs to the whole process. A default key left behind by the bundle test
  // would change which signatures later tests accept.
  void TearDown() override {
    ::unsetenv("SCANLUME_CENTRAL_PUBLIC_KEY");
    DataDirTest::TearDown();
  }

  // ASSERT_TRUE inside a helper ends only the helper, so after a failed save the calling test
  // still runs on, with the failure recorded.
  void store(const runtimecfg::RuntimeConfig& config) { ASSERT_TRUE(configStore_.save(config)); }
  // Goes through the store and not through a route, so a test sees what was persisted even if the
  // reply claims something else.
  runtimecfg::RuntimeConfig stored() { return configStore_.load().value(); }

  // Wraps the configuration in the {"config": ...} envelope the save route expects, with every
  // field encoded as the store's own type encodes it.
  static std::string saveBody(const runtimecfg::RuntimeConfig& config) {
    return json::write(object({{"config", json::encode(config)}}));
  }

  // Declared before server_, so it is built first and destroyed last; the routes keep a pointer to
  // the state and need it to outlive them.
  RuntimeState state_;
  // Tests may fill state_ after this server is built, because the providers are looked up when a
  // request arrives.
  RoutesServer server_{state_, dir_};
};

TEST_F(RuntimeRoutesTest, ConfigGetGivesTheWholeConfigurationSecretsIncluded) {
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = "https://central.example";
  config.installation_token = "install-secret";
  config.source_connection_mode = "pg";
  config.pg_password = "pg-secret";
  store(config);

  auto reply = server_.get("/api/internal/config/get");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers["content-type"], "application/json; charset=utf-8");
  const json::Value body = bodyOf(reply);
  EXPECT_EQ(*body.find("ok"), json::Value(true));
  // Comparing with the stored configuration covers every field; the two checks after it pin down
  // that secrets arrive readable and are not blanked.
  EXPECT_EQ(*body.find("config"), json::encode(stored()));
  EXPECT_EQ(*body.find("config")->find("pg_password"), json::Value("pg-secret"));
  EXPECT_EQ(*body.find("config")->find("installation_token"), json::Value("install-secret"));
}

TEST_F(RuntimeRoutesTest, ConfigGetAndEnsureIdentityAnswer500WhenTheConfigurationIsUnreadable) {
  // The test saves nothing beforehand, so it leaves no last-good copy from which the damaged file
  // could be restored.
  put("config.json", "{not json");
  for (const Call& call : {Call("GET", "/api/internal/config/get"),
                           Call("POST", "/api/internal/config/ensure-identity")}) {
    auto reply = server_.call(call);
    EXPECT_EQ(reply.status, 500) << call.path;
    const json::Value body = bodyOf(reply);
    EXPECT_EQ(*body.find("ok"), json::Value(false));
    // Stops here when the text is absent, since the next line dereferences what find returns.
    ASSERT_TRUE(body.find("detail") && body.find("detail")->isString());
    EXPECT_FALSE(body.find("detail")->asString().empty());
  }
}

// Starts without a saved configuration, so the route has to make both ids itself. The reply and
// the file must agree, because the caller goes on using the identity it was told.
TEST_F(RuntimeRoutesTest, EnsureIdentityMakesSavesAndAnswersTheIdentity) {
  auto reply = server_.post("/api/internal/config/ensure-identity", "");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::Value config = *bodyOf(reply).find("config");
  const std::string id = config.find("installation_id")->asString();
  EXPECT_TRUE(id.starts_with("mgr-")) << id;
  EXPECT_EQ(config.find("machine_id")->asString().size(), 32u);
  EXPECT_EQ(stored().installation_id, id);
  EXPECT_EQ(stored().machine_id, config.find("machine_id")->asString());
  EXPECT_TRUE(exists("machine.seed"));

  // Once the identity is there, asking again writes nothing.
  const auto saved = files::fileIdentity(path("config.json")).value();
  ASSERT_EQ(server_.post("/api/internal/config/ensure-identity", "").status, 200);
  EXPECT_EQ(files::fileIdentity(path("config.json")).value(), saved);
}

TEST_F(RuntimeRoutesTest, SaveReplacesTheWholeConfigurationAbsentKeysBecomeEmpty) {
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = "pg";
  config.pg_host = "db.local";
  config.pg_user = "reader";
  config.pg_password = "pg-secret";
  config.installation_token = "install-secret";
  store(config);

  // Only two keys are posted. The user, password and token stored above must come back empty,
  // which shows that the save does not merge with the old file. The unknown key "extra" beside
  // "config" is ignored and is no reason to refuse.
  auto reply = server_.post(
      "/api/internal/config/save",
      R"({"config": {"source_connection_mode": "pg", "pg_host": "db2.local"}, "extra": 1})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The whole reply is compared, so the save answers only that it succeeded and does not echo the
  // configuration or its secrets.
  EXPECT_EQ(bodyOf(reply), object({{"ok", true}}));
  const runtimecfg::RuntimeConfig saved = stored();
  EXPECT_EQ(saved.pg_host, "db2.local");
  EXPECT_EQ(saved.pg_password, "");
  EXPECT_EQ(saved.pg_user, "");
  EXPECT_EQ(saved.installation_token, "");
}

TEST_F(RuntimeRoutesTest, SaveRefusesBodiesThatAreNoConfiguration) {
  store(runtimecfg::DefaultConfig());
  // Kept as raw text, so the final comparison would notice even a rewrite that decodes to the same
  // values.
  const std::string before = get("config.json");
  // Beyond 4 MiB the body is cut off, so even valid JSON fails to decode.
  const std::string overLong =
      R"({"config": {"device_name": ")" + std::string(4 << 20, 'a') + "\"}}";
  // The bodies fail in different ways: nothing at all, broken syntax, an array where an object is
  // needed, a port given as text, and a body past the size limit. All of them get the same
  // bad_json answer.
  for (const std::string& body : {std::string(), std::string("{not json"), std::string("[1]"),
                                  std::string(R"({"config": {"pg_port": "5432"}})"), overLong}) {
    auto reply = server_.post("/api/internal/config/save", body);
    // Prints only the first 40 characters, since one of the bodies is longer than 4 MiB.
    EXPECT_EQ(reply.status, 400) << body.substr(0, 40);
    EXPECT_EQ(bodyOf(reply), object({{"detail", "bad_json"}, {"ok", false}}));
  }
  EXPECT_EQ(get("config.json"), before);
}

TEST_F(RuntimeRoutesTest, SaveReadsTheFirstValueAndIgnoresWhatFollows) {
  // The text after the closing brace would be a syntax error if the whole body had to be one JSON
  // value.
  auto reply =
      server_.post("/api/internal/config/save", R"({"config": {"device_name": "kassa"}} tail)");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored().device_name, "kassa");
}

// A posted bundle's signature must come from the key the stored configuration trusts.
TEST_F(RuntimeRoutesTest, SaveVerifiesASignedBundleAgainstTheStoredTrust) {
  const Signer central;
  const Signer stranger;
  // The token is changed after signing, so the named key is still the right one and only the
  // signature check can catch the difference.
  runtimecfg::SignedBundle tampered = central.bundle(testing::relayPayload());
  tampered.payload.vnc_relay_token = "changed";
  runtimecfg::SignedBundle selfSigned = stranger.bundle(testing::relayPayload());
  // With its key named, the stranger's bundle is refused as a key change. Without the name that
  // comparison has nothing to compare, and the refusal has to come from checking the signature
  // against the trusted key.
  runtimecfg::SignedBundle selfSignedNoKey = selfSigned;
  selfSignedNoKey.public_key.clear();

  struct Case {
    const char* name;
    std::string pinned;      // in the stored configuration
    std::string defaultKey;  // the central service's default key setting
    runtimecfg::SignedBundle bundle;
    std::string refusal;  // "" when the save goes through
  };
  // The first four cases pin a key and leave the default empty; the next two rely on the default
  // key; the last has neither. The key a bundle names for itself never creates trust: the
  // stranger's bundle is correctly signed by its own key, yet it is refused in both situations.
  const Case cases[] = {
      {"pinned key signs", central.publicKey(), "", central.bundle(testing::relayPayload()), ""},
      {"payload changed after signing", central.publicKey(), "", tampered,
       "bundle signature mismatch"},
      {"bundle names another key", central.publicKey(), "", selfSigned,
       "server public key changed"},
      {"another key, none named", central.publicKey(), "", selfSignedNoKey,
       "bundle signature mismatch"},
      {"nothing pinned, default key signs", "", central.publicKey(),
       central.bundle(testing::relayPayload()), ""},
      {"nothing pinned, bundle vouches for itself", "", central.publicKey(), selfSigned,
       "server public key changed"},
      {"nothing pinned and no default key", "", "", selfSigned, "no trusted server public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets or clears the variable in every round, because a value from the previous case would
    // otherwise supply trust to a case that should have none.
    if (c.defaultKey.empty()) {
      ::unsetenv("SCANLUME_CENTRAL_PUBLIC_KEY");
    } else {
      ::setenv("SCANLUME_CENTRAL_PUBLIC_KEY", c.defaultKey.c_str(), 1);
    }
    // The pinned key goes in through the store, because the trust that counts is the one already
    // on disk and not the one in the posted body.
    runtimecfg::RuntimeConfig before = runtimecfg::DefaultConfig();
    before.device_name = "before";
    before.pinned_public_key = c.pinned;
    store(before);
    const std::string file = get("config.json");

    // Starts from the stored values, so only the name and the bundle differ. The name then tells
    // whether the save took effect.
    runtimecfg::RuntimeConfig posted = before;
    posted.device_name = "after";
    posted.bundle = c.bundle;
    auto reply = server_.post("/api/internal/config/save", saveBody(posted));
    if (c.refusal.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(stored().device_name, "after");
      EXPECT_EQ(stored().bundle.payload.vnc_relay_token, "relay-secret");
    } else {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(bodyOf(reply), object({{"detail", c.refusal}, {"ok", false}}));
      // A refused bundle must leave the whole file untouched, including the harmless change of
      // name posted with it.
      EXPECT_EQ(get("config.json"), file);
    }
  }
}

TEST_F(RuntimeRoutesTest, SaveStoresABundleWithoutSignatureUnchecked) {
  runtimecfg::RuntimeConfig posted = runtimecfg::DefaultConfig();
  // Only the payload is filled in. The signature stays empty, so this takes a different path from
  // the signed cases above.
  posted.bundle.payload = testing::relayPayload();
  auto reply = server_.post("/api/internal/config/save", saveBody(posted));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored().bundle.payload.connector_id, "conn-7");
}

TEST_F(RuntimeRoutesTest, SaveKeepsTheStoredPinnedKey) {
  const Signer central;
  const Signer stranger;
  runtimecfg::RuntimeConfig before = runtimecfg::DefaultConfig();
  before.pinned_public_key = central.publicKey();
  store(before);

  // Differs from the stored configuration in the pinned key alone. The save still answers 200: the
  // attempt to replace the key is not an error, the stored key simply wins.
  runtimecfg::RuntimeConfig posted = before;
  posted.pinned_public_key = stranger.publicKey();
  ASSERT_EQ(server_.post("/api/internal/config/save", saveBody(posted)).status, 200);
  EXPECT_EQ(stored().pinned_public_key, central.publicKey());

  // Nothing pinned yet: the posted key is stored like any other value.
  store(runtimecfg::DefaultConfig());
  // The same body as before now has the other result, because the stored configuration no longer
  // holds a key to keep.
  ASSERT_EQ(server_.post("/api/internal/config/save", saveBody(posted)).status, 200);
  EXPECT_EQ(stored().pinned_public_key, stranger.publicKey());
}

// The signature covers signed_payload_b64; a payload object posted beside it is not what was
// signed and must not be what is stored.
TEST_F(RuntimeRoutesTest, SaveStoresThePayloadTheSignatureCovers) {
  const Signer central;
  runtimecfg::RuntimeConfig before = runtimecfg::DefaultConfig();
  before.pinned_public_key = central.publicKey();
  store(before);

  const runtimecfg::BundlePayload signedPayload = testing::relayPayload();
  // The signature is made over these exact bytes. The same string goes into signed_payload_b64,
  // since encoding the payload a second time might not reproduce it byte for byte if the encoding
  // ever changed.
  const std::string message = json::write(json::encode(signedPayload));
  runtimecfg::RuntimeConfig posted = before;
  posted.bundle.algorithm = "Ed25519";
  posted.bundle.signed_payload_b64 = crypto::base64Encode(message);
  posted.bundle.signature = central.sign(message);
  posted.bundle.payload = signedPayload;
  // Altered only in the readable copy, so the signature remains valid and the save succeeds. What
  // matters is which of the two payloads ends up stored.
  posted.bundle.payload.vnc_relay_token = "forged";

  auto reply = server_.post("/api/internal/config/save", saveBody(posted));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored().bundle.payload.vnc_relay_token, "relay-secret");
}

TEST_F(RuntimeRoutesTest, StatusWithUnreadableConfigurationAndNoPartsGivesTheDefaults) {
  put("config.json", "{not json");
  // DELETE is used on purpose: the status route answers whatever the method. Unlike config/get it
  // also answers 200 with an unreadable configuration, and reports the trouble in its "error"
  // field.
  auto reply = server_.call(Call("DELETE", "/api/runtime/status"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  json::Value body = bodyOf(reply);

  // The wording comes from the store, so it is taken from the reply and put into the expected
  // object. Only its being non-empty is required.
  const std::string error = body.find("error")->asString();
  EXPECT_FALSE(error.empty());
  const json::Value urls = json::encode(localURLs("8096"));
  // Spells out the complete reply, so a field added, dropped or renamed fails the test. With no
  // providers set, each part shows its defaults: an empty device list, zero counters and an
  // unavailable catalog.
  const json::Value expected =
      object({{"catalog", object({{"path", (dir_ / "HTTP_DB" / "catalog.sqlite3").string()},
                                  {"phase", "unavailable"},
                                  {"ready", false}})},
              {"connection_mode", ""},
              {"data_hub", object({{"available", false}})},
              {"devices", json::Value::array()},
              {"error", error},
              {"local_urls", urls},
              {"ok", true},
              {"source_configured", false},
              {"store_id", 0},
              {"store_name", ""},
              {"version", kVersion},
              {"wince_gateway", object({{"enabled", true},
                                        {"central_url", ""},
                                        {"requests", 0},
                                        {"last_request_at", 0},
                                        {"last_path", ""},
                                        {"last_remote_ip", ""},
                                        {"last_status", 0},
                                        {"last_error", ""},
                                        {"version", kVersion},
                                        {"local_urls", urls}})}});
  EXPECT_EQ(json::write(body), json::write(expected));
}

TEST_F(RuntimeRoutesTest, StatusShowsThePartsAndNeverATerminalToken) {
  const Signer central;
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  // The trailing slash and space are deliberate; the status must give the address without them.
  config.server_url = "https://central.example/ ";
  // Reported as "ws" in the status, which gives a normalized mode and not the stored word.
  config.source_connection_mode = "http";
  config.ws_base_url = "http://1c.local";
  // The store number and name expected below are set nowhere else in this test.
  config.bundle = central.bundle(testing::relayPayload());
  store(config);

  state_.catalogStatus = [] { return object({{"phase", "idle"}, {"ready", true}}); };
  // A provider that fails must not fail the whole status. Its error lands inside data_hub beside
  // available=false, while the top-level "error" stays empty because the configuration itself was
  // readable.
  state_.dataHubStatus = []() -> Result<json::Value> { return fail("manager database is closed"); };
  // One record carries a token and the other has none. Both must leave with an empty "token", so
  // the reader sees the same fields for every terminal and never the secret.
  state_.onlineDevices = [] {
    return json::Array{object({{"token", "device-secret"}, {"device_id", "cc600-1"}}),
                       object({{"device_id", "cc600-2"}})};
  };
  state_.gatewayStats = [] {
    GatewayStats stats;
    stats.requests = 3;
    stats.lastRemoteIP = "192.168.1.30";
    return stats;
  };

  const json::Value body = bodyOf(server_.get("/api/runtime/status"));
  EXPECT_EQ(*body.find("catalog"), object({{"phase", "idle"}, {"ready", true}}));
  EXPECT_EQ(*body.find("data_hub"),
            object({{"available", false}, {"error", "manager database is closed"}}));
  EXPECT_EQ(*body.find("devices"),
            json::Value::array({object({{"token", ""}, {"device_id", "cc600-1"}}),
                                object({{"device_id", "cc600-2"}, {"token", ""}})}));
  EXPECT_EQ(body.find("error")->asString(), "");
  EXPECT_EQ(body.find("connection_mode")->asString(), "ws");
  EXPECT_EQ(*body.find("source_configured"), json::Value(true));
  EXPECT_EQ(*body.find("store_id"), json::Value(42));
  EXPECT_EQ(body.find("store_name")->asString(), "Магазин №1");
  const json::Value& gateway = *body.find("wince_gateway");
  EXPECT_EQ(gateway.find("central_url")->asString(), "https://central.example");
  EXPECT_EQ(*gateway.find("requests"), json::Value(3));
  EXPECT_EQ(gateway.find("last_remote_ip")->asString(), "192.168.1.30");

  // Replacing the provider changes the very next reply. On success its object is passed on as it
  // is, with no "available" added.
  state_.dataHubStatus = [] { return Result<json::Value>(object({{"hub_dir", "x"}})); };
  EXPECT_EQ(*bodyOf(server_.get("/api/runtime/status")).find("data_hub"),
            object({{"hub_dir", "x"}}));
}

TEST_F(RuntimeRoutesTest, EdgeStatusGivesTheRelaySettings) {
  const Signer central;
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.server_url = "https://central.example";
  store(config);
  // Without a bundle the relay fields are still present but empty, so a caller can tell "not
  // configured" from a failed request.
  const json::Value none = object({{"central_url", "https://central.example"},
                                   {"connector_id", ""},
                                   {"ok", true},
                                   {"version", kVersion},
                                   {"vnc_relay_control_path", ""},
                                   {"vnc_relay_token", ""}});
  // Sent as POST, while the later calls use GET; the route takes both.
  EXPECT_EQ(bodyOf(server_.call(Call("POST", "/api/edge/status"))), none);

  config.bundle = central.bundle(testing::relayPayload());
  store(config);
  const json::Value body = bodyOf(server_.get("/api/edge/status"));
  EXPECT_EQ(body.find("connector_id")->asString(), "conn-7");
  EXPECT_EQ(body.find("vnc_relay_token")->asString(), "relay-secret");
  EXPECT_EQ(body.find("vnc_relay_control_path")->asString(), "/ws/relay");

  // Damaged beyond recovery: no copy is left to restore from.
  put("config.json", "{not json");
  put("config.json.last-good", "{not json");
  auto reply = server_.get("/api/edge/status");
  EXPECT_EQ(reply.status, 500);
  const json::Value failure = bodyOf(reply);
  // Here the failure text is under "error", while the internal configuration routes put theirs
  // under "detail". The relay reads this form, so the two must not be swapped.
  EXPECT_EQ(*failure.find("ok"), json::Value(false));
  EXPECT_TRUE(failure.find("error") && !failure.find("error")->asString().empty());
  EXPECT_EQ(failure.find("detail"), nullptr);
}

// A page open in a browser on this computer reaches loopback too; what the browser adds to its
// requests keeps it out of every one of these routes.
TEST_F(RuntimeRoutesTest, BrowserRequestsAreRefusedOnEveryRoute) {
  const Call routes[] = {
      Call("GET", "/api/internal/config/get"),
      Call("POST", "/api/internal/config/ensure-identity"),
      Call("POST", "/api/internal/config/save", "{}"),
      Call("GET", "/api/runtime/status"),
      Call("GET", "/api/edge/status"),
  };
  struct Browser {
    std::vector<std::string> headers;
    // A host that passes, so the entries that only set a header are refused because of that
    // header.
    std::string host = "127.0.0.1";
  };
  // The first four entries carry headers a browser adds by itself. The last two have no such
  // header and fail on Host alone: a foreign name that resolves to this computer, and a loopback
  // address other than 127.0.0.1.
  const Browser browsers[] = {
      {{"Origin: http://evil.example"}}, {{"Origin: null"}},   {{"Sec-Fetch-Site: cross-site"}},
      {{"Sec-Fetch-Site: same-site"}},   {{}, "evil.example"}, {{}, "127.0.0.2:8096"},
  };
  for (const Call& route : routes) {
    for (const Browser& browser : browsers) {
      // Works on a copy, so no browser's header or host carries over into the next round or into
      // the passing call below.
      Call call = route;
      call.headers = browser.headers;
      call.host = browser.host;
      auto reply = server_.call(call);
      EXPECT_EQ(reply.status, 403) << route.path << " host " << browser.host;
      EXPECT_EQ(bodyOf(reply), object({{"detail", "loopback_only"}, {"ok", false}}));
    }
    // What the system's own programs send passes.
    Call own = route;
    own.headers = {"Sec-Fetch-Site: none"};
    own.host = "localhost:8096";
    // Shows that the refusals above came from the headers and hosts and not from the routes. The
    // save is sent "{}", which is accepted, whereas an empty body is not.
    EXPECT_EQ(server_.call(own).status, 200) << route.path;
  }
}

}  // namespace
}  // namespace scanlume::runtime
