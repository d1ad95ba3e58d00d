// The main road of the system: a terminal is activated and bootstrapped at the real connector,
// the connector's sync worker pulls the catalog from the store's 1C service, and a scan gets
// the product with the price exactly as 1C has it, as JSON for a CC600 and as lines for an
// MK500.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <map>

#include "internal/crypto/crypto.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"
#include "testing/fake1c/fake1c.h"
#include "testing/fake1c/product_method.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/fake1c/sample_store.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class PriceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto service = fake1c::Service::start();
    ASSERT_TRUE(service) << service.error().message;
    service_ = std::move(*service);
    serveStore();

    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.source_connection_mode = "ws";
    config.ws_base_url = service_->url();
    ASSERT_TRUE(runtimecfg::ConfigStore(data_).save(config));

    port_ = testsupport::freeLoopbackPort();
    connector_ = std::make_unique<testsupport::ProgramUnderTest>(
        SCANLUME_CONNECTOR_BIN,
        std::map<std::string, std::string>{
            {"SCANLUME_CONNECTOR_DATA", data_.string()},
            {"SCANLUME_CONNECTOR_LISTEN", "127.0.0.1:" + std::to_string(port_)},
            {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"}});
    ASSERT_TRUE(connector_->waitUntilListening(port_)) << "the connector did not start";
  }

  void TearDown() override {
    connector_.reset();
    service_.reset();
  }

  // What the store's 1C serves before the connector starts.
  virtual void serveStore() {
    service_->setCatalog({fake1c::sampleProduct(1, "89.90"), fake1c::sampleProduct(2, "120.00")});
    // The product method knows nothing: whatever the connector answers comes from its own
    // synced catalog.
    fake1c::serveProducts(*service_, std::make_shared<fake1c::ProductMethod>());
  }

  httpclient::Response call(const std::string& method, const std::string& target,
                            const std::string& token = "", const std::string& body = "") {
    httpclient::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + target;
    if (!token.empty()) request.headers.set("Authorization", "Bearer " + token);
    if (!body.empty()) {
      request.body = body;
      request.headers.set("Content-Type", "application/json");
    }
    auto response = client_.send(request);
    return response ? *response : httpclient::Response{};
  }

  testsupport::TempDir dir_;
  fs::path data_ = dir_.path();
  std::unique_ptr<fake1c::Service> service_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::ProgramUnderTest> connector_;
  httpclient::Client client_;
};

TEST_F(PriceCheck, ActivatedTerminalScansAProductThatTheSyncBroughtIn) {
  EXPECT_EQ(call("GET", "/api/product/1").status, 401);

  // The desktop manager activates the terminal over loopback; the Client app trades the
  // bootstrap code for its token.
  const httpclient::Response activated =
      call("POST", "/api/local/device/activate", "",
           R"({"device_id":"cc600-e2e","name":"Касса 1","device_type":"cc600"})");
  ASSERT_EQ(activated.status, 200) << activated.body;
  auto activation = json::parse(activated.body);
  ASSERT_TRUE(activation && activation->find("bootstrap_code"));
  const std::string code = activation->find("bootstrap_code")->asString();

  const httpclient::Response exchanged =
      call("POST", "/api/device/bootstrap/exchange", "",
           R"({"bootstrap_code":")" + code + R"(","device_id":"cc600-e2e"})");
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  auto exchange = json::parse(exchanged.body);
  ASSERT_TRUE(exchange && exchange->find("token"));
  const std::string token = exchange->find("token")->asString();
  ASSERT_EQ(token.size(), 43u);

  // The worker's first pass runs two seconds after the start; until then 1C itself is asked
  // and does not know the barcode.
  const std::string target = "/api/product/" + fake1c::sampleBarcode(1);
  httpclient::Response product;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        product = call("GET", target, token);
        return product.status == 200 && product.body.find("\"ok\":true") != std::string::npos;
      },
      testsupport::kPatience, milliseconds(50)))
      << product.status << " " << product.body;
  EXPECT_EQ(product.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(product.headers.get("X-Scanlume-Connector"), kVersion);
  EXPECT_EQ(product.body,
            R"({"barcode":"2000000000001","name":"Товар №1 молоко 3,2%","ok":true,)"
            R"("photo_url":"/api/store-gateway/v1/images/)" +
                crypto::sha256Hex("item-1") +
                R"(","retail_price":89.90,"second_price":null,"stock":14.5,"unit":"шт"})"
                "\n");

  // The runtime status sees the parts the start-up opened.
  auto status = json::parse(call("GET", "/api/runtime/status").body);
  ASSERT_TRUE(status) << "runtime status";
  const json::Value* catalog = status->find("catalog");
  ASSERT_TRUE(catalog && catalog->find("ready"));
  EXPECT_TRUE(catalog->find("ready")->asBool());
  const json::Value* hub = status->find("data_hub");
  ASSERT_TRUE(hub && hub->find("hub_dir")) << json::write(*status);
  EXPECT_EQ(hub->find("hub_dir")->asString(), (data_ / "DataHub").string());

  EXPECT_EQ(call("GET", target).status, 401);
  EXPECT_EQ(call("GET", target, "not-" + token).status, 401);
  const httpclient::Response missing = call("GET", "/api/product/4699999999999", token);
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"barcode":"4699999999999","error":"not_found","ok":false})"
                          "\n");

  // An MK500 terminal needs no activation: its first check registers it.
  const httpclient::Response check =
      call("GET", "/api/mk500/check?barcode=" + fake1c::sampleBarcode(2) + "&device_id=MK500-E2E");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(check.body,
            "OK=1\nFOUND=1\nBARCODE=2000000000002\nNAME=Товар №2 молоко 3,2%\nUNIT=шт\n"
            "RETAIL_PRICE=120.00\n");
}

// The store's 1C as scanlume-fake-1c plays it, with the catalog's copy held back until the
// first scan has been answered live: the copy then answers the scan as the live call did.
class SampleStoreCheck : public PriceCheck {
 protected:
  void TearDown() override {
    releaseSync();
    PriceCheck::TearDown();
  }

  void serveStore() override {
    service_->tamper("/sync/status", [this](int, json::Object&) { syncReleased_.wait(); });
    (void)fake1c::serveSampleStore(*service_);
  }
  void releaseSync() {
    if (!syncReleased_.try_wait()) syncReleased_.count_down();
  }

  // What the reply tells of the product: without the photo, which only the catalog's copy of
  // the images serves; the numbers as numbers (1C's "89.90" comes live as 89.9); and no second
  // price alike whether written as the live reply writes an absent number (0) or as the
  // catalog's (null).
  static std::map<std::string, std::string> scanned(const httpclient::Response& reply) {
    std::map<std::string, std::string> fields;
    auto body = json::parse(reply.body);
    if (!body || !body->isObject()) return {{"body", reply.body}};
    for (const auto& [name, value] : body->asObject()) {
      if (name == "photo_url") continue;
      fields[name] = value.isNumber() ? fmt::format("{}", std::stod(value.numberText()))
                                      : json::write(value);
    }
    if (fields["second_price"] == "0") fields["second_price"] = "null";
    return fields;
  }

  std::latch syncReleased_{1};
};

TEST_F(SampleStoreCheck, TheLiveAnswerAndTheCatalogsCopyAgree) {
  const std::string scan = "/api/product/" + fake1c::sampleBarcode(1);
  const httpclient::Response activated = call(
      "POST", "/api/local/device/activate", "", R"({"device_id":"cc600-e2e","name":"Касса 1"})");
  auto activation = json::parse(activated.body);
  ASSERT_TRUE(activation && activation->find("device_token")) << activated.body;
  const std::string token = activation->find("device_token")->asString();

  const httpclient::Response live = call("GET", scan, token);
  ASSERT_EQ(live.status, 200) << live.body;
  ASSERT_EQ(service_->calls(fake1c::kProductPath).size(), 1u) << "not answered live";

  releaseSync();
  httpclient::Response copied;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        const size_t asked = service_->calls(fake1c::kProductPath).size();
        copied = call("GET", scan, token);
        return service_->calls(fake1c::kProductPath).size() == asked;
      },
      testsupport::kPatience, milliseconds(50)))
      << copied.body;
  EXPECT_EQ(copied.status, 200);
  EXPECT_EQ(scanned(live), scanned(copied)) << live.body << "\n" << copied.body;
}

}  // namespace
}  // namespace scanlume
