// GET /api/product/<barcode> over every source and outcome.

#include <gtest/gtest.h>

#include "cmd/connector/products/route_test_support.h"
#include "internal/crypto/crypto.h"
#include "internal/log/log.h"
#include "testing/fake1c/sample_catalog.h"

namespace scanlume::products::testing {
namespace {

const std::string kPhoto = "/api/store-gateway/v1/images/" + crypto::sha256Hex("milk");

class ProductRoute : public RouteTest {
 protected:
  // The DataHub: milk with two prices, stock and a photo; bread without a price.
  void openDataHub() {
    openHub(
        {hubItem("milk", "4601", "89.90", "80.00", "12.500", true), hubItem("bread", "4602", "")});
  }
};

TEST_F(ProductRoute, TerminalWithoutValidTokenIsRefusedFirst) {
  start();
  for (const std::string target : {"/api/product/4601", "/api/product/", "/api/product/%20"}) {
    for (std::string_view token : {std::string_view(), std::string_view("wrong")}) {
      const Reply reply = get(target, token);
      EXPECT_EQ(reply.status, 401) << target;
      EXPECT_EQ(reply.body, "{\"detail\":\"device_not_authorized\"}\n");
    }
  }
  EXPECT_EQ(productCalls(), 0u);
}

TEST_F(ProductRoute, BlankBarcode) {
  start();
  for (const std::string target : {"/api/product/", "/api/product/%20%20"}) {
    const Reply reply = get(target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"detail\":\"bad_barcode\"}\n");
  }
}

TEST_F(ProductRoute, DataHubHitWithOneAndTwoPrices) {
  openDataHub();
  start();
  Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(
      reply.body,
      R"({"barcode":"4601","name":"Товар milk","ok":true,"photo_url":")" + kPhoto +
          R"(","retail_price":89.90,"second_price":null,"source":"manager_data_hub","stock":12.500,"unit":"шт"})"
          "\n");

  config().bundle.payload.settings = json::Object{{"show_second_price", true}};
  reply = get("/api/product/4601");
  EXPECT_EQ(
      reply.body,
      R"({"barcode":"4601","name":"Товар milk","ok":true,"photo_url":")" + kPhoto +
          R"(","retail_price":89.90,"second_price":80.00,"source":"manager_data_hub","stock":12.500,"unit":"шт"})"
          "\n");
  // Any method is served like a GET.
  EXPECT_EQ(request("POST", "/api/product/4601").body, reply.body);
  EXPECT_EQ(productCalls(), 0u);
}

TEST_F(ProductRoute, DataHubHitWithoutPriceIsFinalEvenWhenTheLiveSourceHasOne) {
  openDataHub();
  products_->setProducts({{"4602", "Хлеб", "шт", "45.00", "", ""}});
  start();
  const Reply reply = get("/api/product/4602");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"barcode":"4602","detail":"Цена не установлена","ok":false})"
                        "\n");
  EXPECT_EQ(productCalls(), 0u);
}

// A DataHub that did not open at the start (a full disk) and opens later: lookups use it from
// then on, and so does the check of the store gateway's profile.
TEST_F(ProductRoute, ADataHubThatOpensAfterTheStartIsUsedFromThenOn) {
  products_->setProducts({{"4601", "Молоко", "шт", "70.00", "", ""}});
  start();
  Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("retail_price":70,)"), std::string::npos) << reply.body;
  const std::size_t liveCalls = productCalls();

  openDataHub();
  setGatewayActive(true);
  reply = get("/api/product/4601");
  EXPECT_NE(reply.body.find(R"("retail_price":89.90,)"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("source":"manager_data_hub")"), std::string::npos) << reply.body;
  reply = get("/api/product/4699");
  EXPECT_EQ(reply.body,
            R"({"barcode":"4699","error":"not_found","ok":false,"source":"manager_data_hub"})"
            "\n");
  EXPECT_EQ(productCalls(), liveCalls);
}

TEST_F(ProductRoute, ActiveStoreGatewayMakesTheDataHubMissFinal) {
  openDataHub();
  setGatewayActive(true);
  products_->setProducts({{"4699", "Сыр", "кг", "700", "", ""}});
  start();
  Reply reply = get("/api/product/4699");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"barcode":"4699","error":"not_found","ok":false,"source":"manager_data_hub"})"
            "\n");
  EXPECT_EQ(productCalls(), 0u);

  // Not active: the same barcode goes to the live source, and a hit there has no "source".
  setGatewayActive(false);
  reply = get("/api/product/4699");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"barcode":"4699","name":"Сыр","ok":true,"photo_url":"","retail_price":700,"second_price":0,"stock":0,"unit":"кг"})"
      "\n");
  EXPECT_EQ(productCalls(), 1u);
}

TEST_F(ProductRoute, FailingDataHubCatalog) {
  openDataHub();
  products_->setProducts({{"4601", "Молоко", "шт", "89.90", "", ""}});
  start();
  ASSERT_TRUE(hub().catalog()->Close());
  std::vector<std::string> lines;
  log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });

  // Not active: logged, and the live source answers.
  Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("retail_price":89.9,)"), std::string::npos) << reply.body;
  EXPECT_EQ(reply.body.find("source"), std::string::npos);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(
      lines.front().find(R"(data_hub lookup barcode="4601" error="catalog database is closed")"),
      std::string::npos)
      << lines.front();

  setGatewayActive(true);
  reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"barcode":"4601","detail":"Локальный Data Hub временно недоступен","ok":false})"
            "\n");
}

TEST_F(ProductRoute, SyncedCatalogHitNeedsNoCallToTheService) {
  startWorker({fake1c::sampleProduct(1, "89.90")});
  start();
  const Reply reply = get("/api/product/" + fake1c::sampleBarcode(1));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(
      reply.body,
      R"({"barcode":"2000000000001","name":"Товар №1 молоко 3,2%","ok":true,"photo_url":"/api/store-gateway/v1/images/)" +
          crypto::sha256Hex("item-1") +
          R"(","retail_price":89.90,"second_price":null,"stock":14.5,"unit":"шт"})"
          "\n");
  EXPECT_EQ(productCalls(), 0u);
}

// A price found in either catalog is answered on the I/O thread that read the request, with the
// reply a worker would write; whatever may ask the source profile or the 1C service moves on.
TEST_F(ProductRoute, CatalogHitsAreAnsweredOnTheIoThread) {
  openDataHub();
  api2::Product onlyFirst = fake1c::sampleProduct(2, "45.00");
  onlyFirst.variants->front().second_price_found = false;
  startWorker({fake1c::sampleProduct(1, "89.90"), onlyFirst});
  start();
  config().source_connection_mode = "ws";
  config().ws_base_url = service_->url();
  const std::string synced = "/api/product/" + fake1c::sampleBarcode(1);
  struct Case {
    std::string what;
    std::string target;
    bool gatewayActive = false;
    bool secondPrice = false;
    bool onIoThread = true;
  };
  const Case cases[] = {
      {"DataHub hit", "/api/product/4601"},
      {"synced hit after a DataHub miss", synced},
      {"DataHub miss final for the store gateway", synced, true, false, false},
      {"synced hit without the asked second price", "/api/product/" + fake1c::sampleBarcode(2),
       false, true, false},
      {"synced miss", "/api/product/4699", false, false, false},
      {"DataHub hit without a price", "/api/product/4602"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setGatewayActive(c.gatewayActive);
    config().bundle.payload.settings = json::Object{{"show_second_price", c.secondPrice}};
    const Reply here = getOn(c.target, true);
    EXPECT_EQ(here.status != 0, c.onIoThread) << here.body;
    if (here.status != 0) {
      const Reply worker = getOn(c.target, false);
      EXPECT_EQ(here.status, worker.status);
      EXPECT_EQ(here.body, worker.body);
      EXPECT_EQ(here.contentType, worker.contentType);
    }
  }
  EXPECT_EQ(productCalls(), 0u);
}

// The manager core changes the source profile through a connection of its own: the lookup after
// each change follows it, however recently the profile was read before.
TEST_F(ProductRoute, SourceProfileWrittenElsewhereCountsForTheNextLookup) {
  openDataHub();
  startWorker({fake1c::sampleProduct(1, "89.90")});
  start();
  config().source_connection_mode = "ws";
  config().ws_base_url = service_->url();
  setGatewayActive(false);
  auto other = sqlite::Database::open(hub().store()->managerPath());
  ASSERT_TRUE(other) << other.error().message;
  const std::string synced = "/api/product/" + fake1c::sampleBarcode(1);
  for (bool active : {true, false, true, false}) {
    SCOPED_TRACE(active);
    ASSERT_TRUE(
        other->exec("UPDATE source_profile SET provider='onec',adapter=?,status=? WHERE id=1",
                    active ? "store_gateway" : "legacy_http", active ? "paired" : "legacy"));
    EXPECT_EQ(getOn(synced, true).status, active ? 0 : 200);
    const Reply reply = get(synced);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find(R"("error":"not_found")") != std::string::npos, active) << reply.body;
  }
  EXPECT_EQ(productCalls(), 0u);
}

// Other programs change config.json, devices.json and manager.db: the lookup after each change
// follows it, though the three files' checks share one look at their change notifications.
TEST_F(ProductRoute, EachCheckedFileChangedElsewhereCountsForTheNextLookup) {
  openDataHub();
  startWorker({fake1c::sampleProduct(1, "89.90")});
  useConfigFile();
  start();
  setGatewayActive(false);
  // A DataHub miss and a synced-catalog hit: every file is checked.
  const std::string synced = "/api/product/" + fake1c::sampleBarcode(1);
  // Stand for the other programs' writers.
  terminals::DeviceRegistry otherDevices(devices_->path(), clock_);
  runtimecfg::ConfigStore otherConfig(dir_.path(), clock_);
  auto otherHub = sqlite::Database::open(hub().store()->managerPath());
  ASSERT_TRUE(otherHub) << otherHub.error().message;
  auto saveToken = [&](std::string token) {
    terminals::DeviceRecord terminal;
    terminal.token = std::move(token);
    terminal.device_id = "cc600-1";
    terminal.device_type = "cc600";
    auto held = otherDevices.lock();
    ASSERT_TRUE(terminals::saveDevices(held, {terminal}));
  };
  auto saveMode = [&](std::string mode) {
    runtimecfg::RuntimeConfig changed = config();
    changed.source_connection_mode = std::move(mode);
    ASSERT_TRUE(otherConfig.save(changed));
  };
  auto setProfile = [&](bool gateway) {
    ASSERT_TRUE(
        otherHub->exec("UPDATE source_profile SET provider='onec',adapter=?,status=? WHERE id=1",
                       gateway ? "store_gateway" : "legacy_http", gateway ? "paired" : "legacy"));
  };
  struct Case {
    const char* file;
    std::function<void()> change;
    std::function<void()> restore;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"devices.json: the token replaced", [&] { saveToken("another-token"); },
       [&] { saveToken(std::string(kToken)); }, 401, R"("device_not_authorized")"},
      {"config.json: no connection mode", [&] { saveMode(""); }, [&] { saveMode("ws"); }, 503,
       R"("pg_product_sql_empty")"},
      {"manager.db: the store gateway the source", [&] { setProfile(true); },
       [&] { setProfile(false); }, 200, R"("error":"not_found")"},
  };
  const Reply before = get(synced);
  ASSERT_EQ(before.status, 200) << before.body;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.file);
      c.change();
      const Reply changed = get(synced);
      EXPECT_EQ(changed.status, c.status) << changed.body;
      EXPECT_NE(changed.body.find(c.body), std::string::npos) << changed.body;
      c.restore();
      EXPECT_EQ(get(synced).body, before.body);
    }
  }
}

TEST_F(ProductRoute, SyncedCatalogWithoutTheAskedSecondPriceFallsBackWhenTheServiceFails) {
  api2::Product item = hubItem("milk", "4601", "89.90");
  startWorker({item});
  config().bundle.payload.settings = json::Object{{"show_second_price", true}};
  ASSERT_TRUE(worker()->Ready());
  service_->replaceReplies(std::string(fake1c::kProductPath), {500, "text/plain", "down", {}});
  start();
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("retail_price":89.90,"second_price":null)"), std::string::npos)
      << reply.body;
  EXPECT_EQ(productCalls(), 1u);
}

TEST_F(ProductRoute, ServiceDownIsAMissWhileTheSyncedCatalogIsReady) {
  startWorker({fake1c::sampleProduct(1, "89.90")});
  service_->replaceReplies(std::string(fake1c::kProductPath), {503, "text/plain", "busy", {}});
  start();
  const Reply reply = get("/api/product/4699");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"barcode":"4699","error":"not_found","ok":false})"
                        "\n");
}

TEST_F(ProductRoute, ServiceDownWithoutSyncedCatalog) {
  start();
  config().ws_base_url = "http://user:secret@127.0.0.1:1/base";
  config().ws_endpoint_template = "/hs/scanlume/product?barcode={barcode}&sign_key=abc";
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 503);
  auto body = json::parse(reply.body);
  ASSERT_TRUE(body) << reply.body;
  const std::string detail = body->find("detail")->asString();
  EXPECT_TRUE(detail.starts_with("источник 1С недоступен: ")) << detail;
  EXPECT_EQ(detail.find("secret"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("abc"), std::string::npos) << detail;
  EXPECT_EQ(body->find("ok")->asBool(), false);
}

TEST_F(ProductRoute, NotFoundAnywhere) {
  start();
  const Reply reply = get("/api/product/4699");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"barcode":"4699","error":"not_found","ok":false})"
                        "\n");
  EXPECT_EQ(productCalls(), 1u);
}

TEST_F(ProductRoute, BarcodeWithSlashReachesTheServiceWhole) {
  products_->setProducts({{"12/3 x", "Винт", "шт", "1.5", "", ""}});
  start();
  const Reply reply = get("/api/product/12%2F3%20x");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("barcode":"12/3 x")"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("name":"Винт")"), std::string::npos) << reply.body;
}

TEST_F(ProductRoute, UnreadableConfiguration) {
  start();
  setConfig(fail("config.json: unexpected end of JSON input"));
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"detail":"config.json: unexpected end of JSON input"})"
                        "\n");
}

TEST_F(ProductRoute, EmptyConnectionModeTakesThePostgreSQLPath) {
  config().source_connection_mode.clear();
  start();
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"barcode":"4601","detail":"pg_product_sql_empty","ok":false})"
                        "\n");
}

// A DataHub that cannot be used is the answer only where it is the store's one source: a live
// source that is set up answers as before.
TEST_F(ProductRoute, AnUnusableDataHubAnswersOnlyWhereNoLiveSourceIsSetUp) {
  products_->setProducts({{"4601", "Молоко", "шт", "89.90", "80.00", "7"}});
  hubUnavailable_ = "manager data hub: mkdir DataHub/images: Read-only file system";
  start();
  struct Case {
    const char* name;
    std::string mode;
    std::string sql;
    int status;
    std::optional<std::string> detail;  // absent for a product; "" for the live source's own
  };
  const Case cases[] = {
      {"the 1C service", "ws", "", 200, std::nullopt},
      // Port 1: nothing listens there, so the query's own failure answers.
      {"a PostgreSQL query", "", "SELECT name FROM goods WHERE barcode = $1", 503, ""},
      {"nothing", "", " ", 503, "catalog_hub_unavailable: " + hubUnavailable_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtimecfg::RuntimeConfig changed = config();
    changed.source_connection_mode = c.mode;
    changed.pg_product_sql = c.sql;
    changed.pg_host = "127.0.0.1";
    changed.pg_port = 1;
    setConfig(changed);
    const Reply reply = get("/api/product/4601");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    auto body = json::parse(reply.body);
    ASSERT_TRUE(body) << reply.body;
    const json::Value* detail = body->find("detail");
    ASSERT_EQ(detail != nullptr, c.detail.has_value()) << reply.body;
    if (!detail) continue;
    if (c.detail->empty()) {
      EXPECT_FALSE(detail->asString().starts_with("catalog_hub_unavailable")) << reply.body;
    } else {
      EXPECT_EQ(detail->asString(), *c.detail);
    }
  }
}

// One product in every shape the service may answer in.
struct ShapeCase {
  std::string name;
  fake1c::ProductShape shape;
  fake1c::Encoding encoding;
  bool wrapped;
  std::string configuration;
  std::string want;
};

class ServiceReplyShapes : public RouteTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ServiceReplyShapes, ReachTheTerminalAlike) {
  const ShapeCase& c = GetParam();
  products_->setProducts({{"4601", "Молоко", "шт", "89.90", "80.00", "7"}});
  products_->setShape(c.shape);
  products_->setWrappedAsString(c.wrapped);
  service_->setEncoding(c.encoding);
  config().source_configuration = c.configuration;
  start();
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, c.want + "\n");
  // A miss in the same shape.
  const Reply miss = get("/api/product/4699");
  EXPECT_EQ(miss.status, 200) << miss.body;
  EXPECT_EQ(miss.body, R"({"barcode":"4699","error":"not_found","ok":false})"
                       "\n");
}

const std::string kPlain =
    R"({"barcode":"4601","name":"Молоко","ok":true,"photo_url":"","retail_price":89.9,"second_price":80,"stock":7,"unit":"шт"})";
const std::string kRussian =
    R"({"barcode":"4601","name":"Молоко","ok":true,"photo_url":"","retail_price":89.9,"second_price":0,"stock":7,"unit":"шт"})";
const std::string kShtrihM =
    R"({"barcode":"4601","name":"Молоко","ok":true,"photo_url":"","retail_price":89.9,"second_price":80,"stock":null,"unit":"шт"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceReplyShapes,
    ::testing::Values(ShapeCase{"JSON", fake1c::ProductShape::kJSON, fake1c::Encoding::kUtf8, false,
                                "", kPlain},
                      ShapeCase{"RussianJSON", fake1c::ProductShape::kRussianJSON,
                                fake1c::Encoding::kUtf8, false, "", kRussian},
                      ShapeCase{"KeyValue", fake1c::ProductShape::kKeyValue,
                                fake1c::Encoding::kUtf8, false, "", kRussian},
                      ShapeCase{"ShtrihM", fake1c::ProductShape::kShtrihM, fake1c::Encoding::kUtf8,
                                false, "shtrihm52", kShtrihM},
                      ShapeCase{"ByteOrderMark", fake1c::ProductShape::kJSON,
                                fake1c::Encoding::kUtf8Bom, false, "", kPlain},
                      ShapeCase{"Utf16LittleEndian", fake1c::ProductShape::kKeyValue,
                                fake1c::Encoding::kUtf16Le, false, "", kRussian},
                      ShapeCase{"Utf16BigEndian", fake1c::ProductShape::kShtrihM,
                                fake1c::Encoding::kUtf16Be, false, "shtrihm_http", kShtrihM},
                      ShapeCase{"JSONString", fake1c::ProductShape::kJSON, fake1c::Encoding::kUtf8,
                                true, "", kPlain},
                      ShapeCase{"JSONStringInUtf16", fake1c::ProductShape::kKeyValue,
                                fake1c::Encoding::kUtf16Le, true, "", kRussian}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProductRoute, ServiceGetsThePriceTypesAndTheAuthentication) {
  products_->setProducts({{"4601", "Молоко", "шт", "89.90", "", ""}});
  config().ws_username = "Кассир";
  config().ws_password = "p@ss";
  config().price_type_1_id = "retail";
  config().price_type_2_id = "opt";
  start();
  EXPECT_EQ(get("/api/product/4601").status, 200);
  const auto calls = service_->calls(fake1c::kProductPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rawQuery, "barcode=4601&price_type_1=retail");
  EXPECT_EQ(calls[0].headers.get("Authorization"), "Basic " + crypto::base64Encode("Кассир:p@ss"));
  EXPECT_EQ(calls[0].headers.get("Accept"), "application/json,text/plain,*/*");
}

TEST_F(ProductRoute, ShtrihMNotFoundStatusIsAnError) {
  products_->setShape(fake1c::ProductShape::kShtrihM);
  service_->replaceReplies(std::string(fake1c::kProductPath), {404, "text/plain", "нет", {}});
  config().source_configuration = "shtrihm52";
  start();
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"barcode":"4601","detail":"ошибка HTTP-сервиса 1С: HTTP 404","ok":false})"
            "\n");
}

TEST_F(ProductRoute, RedirectToAnotherHostCarriesNoCredentials) {
  fake1c::Options elsewhere;
  elsewhere.host = "127.0.0.2";
  auto other = fake1c::Service::start(elsewhere);
  ASSERT_TRUE(other) << other.error().message;
  auto otherProducts = std::make_shared<fake1c::ProductMethod>();
  otherProducts->setProducts({{"4601", "Молоко", "шт", "89.90", "", ""}});
  fake1c::serveProducts(**other, otherProducts);

  fake1c::Reply moved{302, "text/plain", "", {}};
  moved.headers.set("Location", (*other)->apiURL() + "/product?barcode=4601");
  service_->replaceReplies(std::string(fake1c::kProductPath), moved);
  config().ws_username = "Кассир";
  config().ws_password = "secret";
  start();
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("name":"Молоко")"), std::string::npos) << reply.body;
  const auto calls = (*other)->calls(fake1c::kProductPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers.get("Authorization"), "");
}

TEST_F(ProductRoute, ReplyBeyondTwoMebibytesIsCutNotRefused) {
  std::string body = "NAME=Молоко\nPRICE=10\nFILLER=";
  body.append(3 * 1024 * 1024, 'y');
  service_->replaceReplies(std::string(fake1c::kProductPath),
                           {200, "text/plain; charset=utf-8", body, {}});
  start();
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("name":"Молоко","ok":true,"photo_url":"","retail_price":10,)"),
            std::string::npos)
      << reply.body.substr(0, 300);
}

TEST_F(ProductRoute, SlowServiceMeetsTheConfiguredTimeOut) {
  service_->setDelay(std::string(fake1c::kProductPath), std::chrono::milliseconds(2000));
  config().bundle.payload.source = json::Object{{"ws_timeout_ms", 100}};
  start();
  // Answered long before the service would: a 503 and not the service's late miss.
  const Reply reply = get("/api/product/4601");
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("источник 1С недоступен: "), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace scanlume::products::testing
