/*
 * Drives the core's DataHub routes on a core started with a manual clock, and checks the JSON
 * replies as well as what the hub holds afterwards. The fixture starts the core with the hub
 * closed, so a test that needs data calls openDataHub() first. Requests are built with Call and
 * passed to reply together with the status to expect. The pairing test also runs the connector's
 * gateway over the same data folder, so a code issued by the core is spent on another connection.
 */
#include "cmd/manager-core/datahub/data_hub.h"

#include <gtest/gtest.h>

#include "cmd/connector/storegateway/gateway.h"
#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpserver/limiters.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::managercore {
namespace {

using testing::Call;

class DataHubTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // The core keeps this pointer, so times in the replies come from clock_. No test moves it,
    // which is why created_at and updated_at can be compared with the fixed second 1704067200.
    startCore(CoreOptions{.clock = &clock_});
  }

  // A missing member and one that is not a string both give "<absent>". An expected "" therefore
  // passes only when the member is really there and empty, as after a disconnect.
  static std::string text(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member != nullptr && member->isString() ? member->asString() : "<absent>";
  }

  clock::ManualClock clock_;
};

// Shows which answer wins while the hub is closed. PUT on the status route gives 405 because the
// method is refused first, while PUT on the provider route expects 503.
TEST_F(DataHubTest, WithoutTheHubEveryRouteAnswers503AfterItsMethodTest) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c :
       {Case{"GET", "/api/data-hub/status", 503}, Case{"PUT", "/api/data-hub/status", 405},
        Case{"GET", "/api/source/provider", 503}, Case{"PUT", "/api/source/provider", 503},
        Case{"GET", "/api/source/fields", 503}, Case{"GET", "/api/store-gateway/pairing", 503},
        Case{"POST", "/api/store-gateway/clients/revoke", 503},
        Case{"GET", "/api/store-gateway/clients/revoke", 405}}) {
    const json::Value body = reply(Call(c.method, c.path, "{}"), c.status);
    // The same code must stand in both "error" and "detail", so a client may read either one.
    EXPECT_EQ(text(body, "error"), c.status == 503 ? "data_hub_unavailable" : "method_not_allowed");
    EXPECT_EQ(text(body, "detail"), text(body, "error"));
  }
}

TEST(SourceNames, ProvidersAndAdapters) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The limit of 64 counts bytes, and outer blanks are accepted, but a name may not start with a
  // punctuation mark or hold a line break or invalid UTF-8. The "\xff" literal is cut before "abc"
  // because a, b and c are hex digits and would otherwise be read as part of the escape.
  const std::vector<Case> names = {
      {"1С", true},
      {" onec ", true},
      {"Штрих-М 5.2_x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"   ", false},
      {"-onec", false},
      {".onec", false},
      {"_onec", false},
      {"one/c", false},
      {"one\nc", false},
      {"\xff"
       "abc",
       false},
  };
  for (const Case& c : names) EXPECT_EQ(validSourceName(c.name), c.valid) << c.name;
  // 32 Cyrillic letters are 64 bytes; one more is too long.
  std::string cyrillic;
  for (int i = 0; i < 32; ++i) cyrillic += "ж";
  EXPECT_TRUE(validSourceName(cyrillic));
  EXPECT_FALSE(validSourceName(cyrillic + "ж"));

  // Short forms such as "pg" and full forms such as "legacy_pg" both pass, whatever their case or
  // outer blanks.
  for (const char* adapter :
       {"pg", " WS ", "api", "http", "local", "gateway", "postgres", "legacy_pg", "native_api",
        "Legacy_HTTP", "local_catalog", "store_gateway", "manager_gateway"}) {
    EXPECT_TRUE(validAdapter(adapter)) << adapter;
  }
  // A bare prefix such as "legacy" is no adapter, and a blank does not stand in for the
  // underscore.
  for (const char* adapter : {"", "odbc", "legacy", "native", "store gateway"}) {
    EXPECT_FALSE(validAdapter(adapter)) << adapter;
  }
}

TEST_F(DataHubTest, SourceSettingIsCheckedNormalisedAndKeepsThePairing) {
  openDataHub();
  struct Case {
    std::string body;
    int status;
    std::string error;     // for refusals
    std::string provider;  // for successes
    std::string adapter;
  };
  // Saby shows that the refusal depends on the spelling sent: "native_api" gets 501, yet "api" is
  // accepted and then stored as "native_api". The first case shows the normalising, where "WS"
  // becomes "legacy_http" and the provider becomes "onec".
  const std::vector<Case> cases = {
      {R"({"provider":"1С","adapter":"WS","configuration":" Retail ","label":" Front "})", 200, "",
       "onec", "legacy_http"},
      {R"({"provider":"Saby","adapter":"native_api"})", 501, "saby_native_provider_not_implemented",
       "", ""},
      {R"({"provider":"Saby","adapter":"api"})", 200, "", "saby", "native_api"},
      {R"({"provider":"-saby","adapter":"api"})", 400, "source_provider_or_adapter_invalid", "",
       ""},
      {R"({"provider":"onec","adapter":"odbc"})", 400, "source_provider_or_adapter_invalid", "",
       ""},
      {"", 400, "", "", ""},
      {R"({"provider":5})", 400, "", "", ""},
  };
  for (const Case& c : cases) {
    const json::Value body = reply(Call("POST", "/api/source/provider", c.body), c.status);
    if (c.status != 200) {
      // An empty error marks a body refused with a text this test does not fix, so only the 400
      // counts.
      if (!c.error.empty()) {
        EXPECT_EQ(text(body, "error"), c.error);
      }
      continue;
    }
    const json::Value* source = body.find("source");
    // Ends the test on a missing member, since the next lines dereference it.
    ASSERT_NE(source, nullptr) << c.body;
    EXPECT_EQ(text(*source, "provider"), c.provider);
    EXPECT_EQ(text(*source, "adapter"), c.adapter);
    EXPECT_EQ(text(*source, "status"), "configured");
  }
  // A setting keeps what the store gateway recorded of the pairing.
  ASSERT_TRUE(
      dataHub().SetSourceProfile("onec", "gateway", "retail", "till", "Till", "online", 4, 5, 6));
  // This request names no client and no times. Only the provider, adapter and label are sent, so
  // the client "till", revision 4 and times 5 and 6 must come from the profile recorded just
  // before.
  reply(Call("POST", "/api/source/provider", R"({"provider":"1c","adapter":"pg","label":"x"})"),
        200);
  auto profile = dataHub().SourceProfile();
  EXPECT_EQ(profile->adapter, "legacy_pg");
  EXPECT_EQ(profile->clientId, "till");
  EXPECT_EQ(profile->label, "x");
  EXPECT_EQ(profile->sourceRevision, 4);
  EXPECT_EQ(profile->pairedAt, 5);
  EXPECT_EQ(profile->lastSeenAt, 6);
  // Reads the same setting through the route, which must agree with the profile taken straight
  // from the hub.
  const json::Value shown = reply(Call("GET", "/api/source/provider"), 200);
  EXPECT_EQ(text(*shown.find("source"), "adapter"), "legacy_pg");
  EXPECT_EQ(text(*shown.find("source"), "client_id"), "till");
}

TEST_F(DataHubTest, DisconnectKeepsTheCatalogAndOutlivesARestart) {
  // The settings are saved before the hub opens, so with no profile stored yet the first one is
  // derived from them: "pg" becomes adapter "legacy_pg", "ShtrihM52" becomes configuration
  // "shtrihm52" with provider "shtrihm", and the status is "legacy".
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = "pg";
  config.source_configuration = "ShtrihM52";
  ASSERT_TRUE(configStore_.save(config));
  openDataHub();
  auto profile = dataHub().SourceProfile();
  EXPECT_EQ(profile->provider, "shtrihm");
  EXPECT_EQ(profile->adapter, "legacy_pg");
  EXPECT_EQ(profile->configuration, "shtrihm52");
  EXPECT_EQ(profile->status, "legacy");

  // Any content will do here, because the test only compares the file's bytes after the
  // disconnects.
  put("DataHub/catalog.db", "catalog");
  // The second round disconnects a source that is already disconnected and must get the same
  // reply, so the request can be repeated.
  for (int round = 0; round < 2; ++round) {
    const json::Value body = reply(Call("DELETE", "/api/source/provider"), 200);
    EXPECT_EQ(*body.find("catalog_preserved"), json::Value(true));
    EXPECT_EQ(text(body, "message"),
              "Источник данных отключён. Локальный каталог сохранён до нового подключения.");
    const json::Value& source = *body.find("source");
    EXPECT_EQ(text(source, "status"), "disconnected");
    EXPECT_EQ(text(source, "provider"), "");
    EXPECT_EQ(text(source, "adapter"), "");
    EXPECT_EQ(text(source, "configuration"), "");
  }
  EXPECT_EQ(DataDirTest::get("DataHub/catalog.db"), "catalog");

  // Closing and reopening stands in for a restart. A status of "legacy" afterwards would mean that
  // the old connection settings had come back over the stored disconnect.
  core().closeDataHub();
  EXPECT_EQ(core().dataHub(), nullptr);
  reply(Call("GET", "/api/source/provider"), 503);
  openDataHub();
  EXPECT_EQ(dataHub().SourceProfile()->status, "disconnected");
}

TEST_F(DataHubTest, FieldMappingsAreReplacedWholeOrNotAtAll) {
  openDataHub();
  const json::Value empty = reply(Call("GET", "/api/source/fields"), 200);
  EXPECT_EQ(*empty.find("fields"), json::Value::array());
  EXPECT_EQ(
      *empty.find("supported_source_kinds"),
      json::Value::array({"product_requisite", "additional_requisite", "information_register"}));

  // The input is untidy on purpose: an empty scope becomes "product", "Product_Requisite" is
  // lowercased, " a " is trimmed and the unknown key is ignored.
  const std::string two =
      R"({"fields":[{"id":"b","scope":"","source_kind":"Product_Requisite","target_key":"Weight",)"
      R"("enabled":true,"updated_at":5,"unknown":1},)"
      R"({"id":" a ","source_kind":"information_register","target_key":"color"}]})";
  const json::Value stored = reply(Call("POST", "/api/source/fields", two), 200);
  const json::Array& fields = stored.find("fields")->asArray();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(text(fields[0], "id"), "b");  // "Weight" sorts before "color"
  EXPECT_EQ(text(fields[0], "scope"), "product");
  EXPECT_EQ(text(fields[0], "source_kind"), "product_requisite");
  EXPECT_EQ(*fields[0].find("enabled"), json::Value(true));
  // The client's 5 is dropped and the core's clock supplies the time.
  EXPECT_EQ(*fields[0].find("updated_at"), json::Value(std::int64_t{1704067200}));
  EXPECT_EQ(text(fields[1], "id"), "a");
  EXPECT_EQ(*fields[1].find("enabled"), json::Value(false));  // no "enabled": stored disabled
  EXPECT_EQ(fields[1].find("relation_field"), nullptr);

  struct Case {
    std::string body;
    std::string error;  // empty: the decoder's text
  };
  // In the duplicate case the first entry is valid by itself, so the body is refused as a whole
  // and not entry by entry.
  const std::vector<Case> refusals = {
      {R"({"fields":[{"id":"x","source_kind":"register","target_key":"k"}]})",
       "source_field_kind_invalid"},
      {R"({"fields":[{"id":"x","source_kind":"product_requisite","target_key":"k"},)"
       R"({"id":"x","source_kind":"product_requisite","target_key":"l"}]})",
       "duplicate_source_field_id"},
      {R"({"fields":{"id":"x"}})", ""},
      {"", ""},
  };
  for (const Case& c : refusals) {
    const json::Value body = reply(Call("POST", "/api/source/fields", c.body), 400);
    if (!c.error.empty()) {
      EXPECT_EQ(text(body, "error"), c.error);
    }
  }
  // The two earlier mappings must survive the refusals. Clearing the table before the check would
  // leave 0 here, and storing entries up to the bad one would leave 1.
  EXPECT_EQ(reply(Call("GET", "/api/source/fields"), 200).find("fields")->asArray().size(), 2u);

  EXPECT_EQ(*reply(Call("POST", "/api/source/fields", R"({"fields":[]})"), 200).find("fields"),
            json::Value::array());
  // Fills the table again so that the next request has something to clear: a body without "fields"
  // counts as an empty list.
  reply(Call("POST", "/api/source/fields", two), 200);
  EXPECT_EQ(*reply(Call("POST", "/api/source/fields", "{}"), 200).find("fields"),
            json::Value::array());
}

TEST_F(DataHubTest, PairingCodeIsShownOnceAndTradedOnceAtTheGateway) {
  openDataHub();
  const json::Value opened = reply(
      Call("POST", "/api/store-gateway/pairing", R"({"provider":"1С","configuration":" Retail "})"),
      200);
  const std::string code = text(opened, "code");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(text(opened, "protocol"), "corvel-manager-store-gateway-v1");
  const json::Value& pairing = *opened.find("pairing");
  EXPECT_EQ(*pairing.find("active"), json::Value(true));
  // The window lasts 600 seconds, ten minutes from created_at on the same clock.
  EXPECT_EQ(*pairing.find("expires_at"), json::Value(std::int64_t{1704067200 + 600}));
  EXPECT_EQ(*pairing.find("created_at"), json::Value(std::int64_t{1704067200}));
  EXPECT_EQ(opened.find("gateway_urls")->asArray().front(), json::Value("http://127.0.0.1:8096"));

  const json::Value shown = reply(Call("GET", "/api/store-gateway/pairing"), 200);
  EXPECT_EQ(shown.find("code"), nullptr);
  // Searches the whole reply as text, so the code may not turn up under another key either.
  EXPECT_EQ(json::write(shown).find(code), std::string::npos);
  EXPECT_EQ(*shown.find("pairing")->find("active"), json::Value(true));
  // Opening a pairing window already changes the source: the provider is stored normalised and the
  // status waits for a client.
  EXPECT_EQ(text(*shown.find("source"), "status"), "waiting_pairing");
  EXPECT_EQ(text(*shown.find("source"), "provider"), "onec");
  EXPECT_EQ(*shown.find("clients"), json::Value::array());

  // The connector's store gateway, on a connection of its own to the same files, takes the code
  // once.
  storegateway::HubOptions hubOptions;
  hubOptions.clock = &clock_;
  hubOptions.loadConfig = [this] { return configStore_.load(); };
  auto gatewayHub = storegateway::openHub(dir_, std::move(hubOptions));
  ASSERT_TRUE(gatewayHub) << gatewayHub.error().message;
  httpserver::FailureLimiter limiter(8, std::chrono::minutes(5), std::chrono::minutes(10));
  // The context holds plain pointers to the clock, hub and limiter, so these are declared before
  // the gateway. The connector comes last and is destroyed first, because its router was given the
  // gateway's routes.
  storegateway::GatewayContext context;
  context.dataDir = dir_;
  context.clock = &clock_;
  context.hub = &*gatewayHub;
  context.pairingLimiter = &limiter;
  storegateway::Gateway gateway(std::move(context));
  testing::Peer connector;
  gateway.registerRoutes(connector.router());
  connector.start();
  // Content-Length is taken from body.size(), which counts bytes; a count of characters would cut
  // a body with non-ASCII text short.
  const auto pair = [&](std::string_view clientId) {
    const std::string body = json::write(json::Value::object({{"code", code},
                                                              {"provider", "1С"},
                                                              {"configuration", "retail"},
                                                              {"client_id", clientId}}));
    return httpserver::testing::exchange(
        connector.port(),
        "POST /api/store-gateway/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const auto first = pair("till-1");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string token = testing::bodyOf(first).find("token")->asString();
  EXPECT_EQ(token.size(), 43u);
  // The code, provider and configuration are unchanged and only the client differs, so the 403
  // shows that the first exchange used up the code.
  const auto again = pair("till-2");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(*testing::bodyOf(again).find("detail"), json::Value("pairing_code_invalid_or_expired"));

  // The exchange was written through the gateway's hub, and the core must see it through its own:
  // the window is closed and one client is listed, without its token.
  const json::Value paired = reply(Call("GET", "/api/store-gateway/pairing"), 200);
  EXPECT_EQ(*paired.find("pairing")->find("active"), json::Value(false));
  ASSERT_EQ(paired.find("clients")->asArray().size(), 1u);
  EXPECT_EQ(text(paired.find("clients")->asArray()[0], "client_id"), "till-1");
  EXPECT_EQ(json::write(paired).find(token), std::string::npos);

  // A JSON null is decoded like an object without a provider and gets the provider error, whereas
  // the empty body below is only expected to give 400.
  for (const char* body : {R"({"provider":""})", R"({"provider":"#1"})", "null"}) {
    EXPECT_EQ(text(reply(Call("POST", "/api/store-gateway/pairing", body), 400), "error"),
              "source_provider_invalid");
  }
  reply(Call("POST", "/api/store-gateway/pairing", ""), 400);
  reply(Call("DELETE", "/api/store-gateway/pairing"), 405);
}

TEST_F(DataHubTest, RevocationNeedsAClientIdAndResetsOnlyTheBoundSource) {
  openDataHub();
  // Pairs directly on the hub, without a gateway, because only the revoking is tested here.
  auto window = dataHub().BeginPairing("1c", "retail", std::chrono::minutes(10));
  ASSERT_TRUE(window);
  auto exchanged = dataHub().ExchangePairing(window->code, "1c", "retail", "till", "Till");
  ASSERT_TRUE(exchanged);

  // A client id of blanks counts as missing.
  for (const char* body : {"{}", R"({"client_id":"  "})"}) {
    EXPECT_EQ(text(reply(Call("POST", "/api/store-gateway/clients/revoke", body), 400), "error"),
              "client_id_required");
  }
  reply(Call("POST", "/api/store-gateway/clients/revoke", ""), 400);
  // Revoking an unknown client succeeds and changes nothing, so the source bound to "till" stays
  // "paired".
  EXPECT_EQ(
      reply(Call("POST", "/api/store-gateway/clients/revoke", R"({"client_id":"nobody"})"), 200),
      json::parse(R"({"ok":true})").value());
  EXPECT_EQ(dataHub().SourceProfile()->status, "paired");

  // The id is trimmed before the lookup. As "till" is the client the source is bound to, the
  // source falls back to "not_configured", and its token is then refused with an error that names
  // the revocation.
  reply(Call("POST", "/api/store-gateway/clients/revoke", R"({"client_id":" till "})"), 200);
  EXPECT_EQ(dataHub().SourceProfile()->status, "not_configured");
  EXPECT_EQ(dataHub().ValidateGatewayToken(exchanged->token).error().message,
            "gateway_client_revoked");
}

TEST_F(DataHubTest, StatusRouteShowsTheHub) {
  openDataHub();
  const json::Value body = reply(Call("GET", "/api/data-hub/status"), 200);
  EXPECT_EQ(*body.find("ok"), json::Value(true));
  const json::Value& hubStatus = *body.find("data_hub");
  EXPECT_EQ(text(hubStatus, "hub_dir"), (dir_ / "DataHub").string());
  // An open hub is described by its own fields, and "available" must not appear among them.
  EXPECT_EQ(hubStatus.find("available"), nullptr);
}

}  // namespace
}  // namespace scanlume::managercore
