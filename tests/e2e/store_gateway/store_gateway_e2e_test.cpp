// The store's 1C system and a terminal against the real connector: the 1C side pairs with the
// code the manager opened in the DataHub, uploads the product photos, pushes a catalog of 10,000
// products in pages of 500 and a delta, and a CC600 terminal's scan then shows the pushed price
// and photo straight from the DataHub catalog; the cloud delivery service the store is bound to
// receives the same catalog and its photos.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "testing/fakedelivery/catalog.h"
#include "testing/fakedelivery/service.h"
#include "testing/storesystem/store_system.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/program.h"
#include "testing/support/temp_dir.h"

namespace scanlume {
namespace {

constexpr int kProducts = 10000;
constexpr int kPageSize = 500;

std::string barcode(int i) {
  return fmt::format("46{:011}", i);
}

// A small picture per product: a PNG signature and the product's number.
std::string photo(int i) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + fmt::format("photo of product {}", i);
}

json::Value product(int i, std::int64_t revision, const std::string& retail) {
  auto price = [](const char* id, const char* name, const std::string& value) {
    return json::Value::object(
        {{"price_type_id", id}, {"price_type", name}, {"value", value}, {"currency", "RUB"}});
  };
  json::Value images = json::Value::array();
  if (i % 100 == 0) {
    images = json::Value::array({json::Value::object({{"image_id", fmt::format("img-{}", i)},
                                                      {"sha256", crypto::sha256Hex(photo(i))},
                                                      {"mime", "image/png"},
                                                      {"sort", 0}})});
  }
  return json::Value::object(
      {{"external_id", fmt::format("item-{}", i)},
       {"revision", revision},
       {"name", fmt::format("Товар №{}", i)},
       {"base_unit", "шт"},
       {"images", std::move(images)},
       {"variants",
        json::Value::array({json::Value::object(
            {{"characteristic_id", ""},
             {"barcodes", json::Value::array({barcode(i)})},
             {"prices", json::Value::array({price("000000002", "Оптовая", "1.00"),
                                            price("000000001", "Розничная", retail)})}})})}});
}

// A CC600 terminal: activated as the desktop manager does it, then scanning with its token.
class Terminal {
 public:
  explicit Terminal(std::uint16_t port) : base_(fmt::format("http://127.0.0.1:{}", port)) {}

  void activate() {
    const httpclient::Response activated = send(
        "POST", "/api/local/device/activate", R"({"device_id":"cc600-e2e","device_type":"cc600"})");
    ASSERT_EQ(activated.status, 200) << activated.body;
    const std::string code = json::parse(activated.body)->find("bootstrap_code")->asString();
    const httpclient::Response exchanged =
        send("POST", "/api/device/bootstrap/exchange",
             R"({"bootstrap_code":")" + code + R"(","device_id":"cc600-e2e"})");
    ASSERT_EQ(exchanged.status, 200) << exchanged.body;
    token_ = json::parse(exchanged.body)->find("token")->asString();
  }

  httpclient::Response get(const std::string& target, bool withToken = true) {
    return send("GET", target, "", withToken);
  }

 private:
  httpclient::Response send(const std::string& method, const std::string& target,
                            const std::string& body, bool withToken = false) {
    httpclient::Request request;
    request.method = method;
    request.url = base_ + target;
    if (withToken) request.headers.set("Authorization", "Bearer " + token_);
    request.body = body;
    auto response = client_.send(request);
    EXPECT_TRUE(response) << target << ": " << response.error().message;
    return response ? *response : httpclient::Response{};
  }

  std::string base_;
  std::string token_;
  httpclient::Client client_;
};

// The text of the retail price of a product as the delivery service received it.
std::string deliveredRetailPrice(const json::Value& product) {
  for (const json::Value& price :
       product.find("variants")->asArray()[0].find("prices")->asArray()) {
    if (price.find("price_type_id")->asString() == "000000001") {
      return json::defaultText(price.find("value"));
    }
  }
  return "<none>";
}

TEST(StoreGatewayE2E, PushedCatalogAndPhotosReachTheTerminalAndTheDeliveryService) {
  testsupport::TempDir dir;
  const std::filesystem::path data = dir.path();
  auto delivery = fakedelivery::Service::start().value();
  fakedelivery::StoreEndpoints delivered(*delivery);
  ASSERT_TRUE(files::writeFileAtomic(
      data / "corvel-delivery-binding.json",
      json::write(json::Value::object({{"active", true},
                                       {"server_url", delivery->url()},
                                       {"installation_id", delivery->options().installationId},
                                       {"installation_token", delivery->options().token}})),
      0600));
  // The store shows the retail price type: the gateway takes each main price from it.
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.price_type_1_id = "000000001";
  ASSERT_TRUE(runtimecfg::ConfigStore(data).save(config));

  const std::uint16_t port = testsupport::freeLoopbackPort();
  testsupport::ProgramUnderTest connector(
      SCANLUME_CONNECTOR_BIN, {{"SCANLUME_CONNECTOR_DATA", data.string()},
                               {"SCANLUME_CONNECTOR_LISTEN", fmt::format("127.0.0.1:{}", port)},
                               {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"}});
  ASSERT_TRUE(connector.waitUntilListening(port)) << "the connector did not start";

  // The manager core opens the pairing window in the DataHub, which it keeps open beside the
  // connector.
  auto hub = managerstore::OpenManagerStore(data.string());
  ASSERT_TRUE(hub) << hub.error().message;
  auto window = (*hub)->BeginPairing("1c", "retail23", std::chrono::minutes(10));
  ASSERT_TRUE(window) << window.error().message;

  storesystem::StoreSystem store(port);
  ASSERT_NO_FATAL_FAILURE(store.pair(window->code));
  for (int i = 0; i < kProducts; i += 100) {
    const httpclient::Response uploaded = store.call("POST", "images", photo(i));
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  }

  const json::Value started =
      store.post("catalog/snapshot/start",
                 json::Value::object({{"snapshot_revision", 1}, {"current_revision", 1}}));
  const std::string session = started.find("session_id")->asString();
  for (int first = 0; first < kProducts; first += kPageSize) {
    json::Array items;
    for (int i = first; i < first + kPageSize; ++i) {
      items.push_back(product(i, 1, fmt::format("{}.90", 50 + i % 400)));
    }
    const json::Value page = store.post(
        "catalog/snapshot/page",
        json::Value::object({{"session_id", session}, {"items", json::Value(std::move(items))}}));
    ASSERT_EQ(*page.find("total"), json::Value(first + kPageSize));
  }
  const json::Value finished =
      store.post("catalog/snapshot/finish", json::Value::object({{"session_id", session}}));
  EXPECT_EQ(*finished.find("products"), json::Value(kProducts));

  const json::Value delta =
      store.post("catalog/delta",
                 json::Value::object({{"current_revision", 2},
                                      {"items", json::Value::array({product(200, 2, "777.00")})}}));
  EXPECT_EQ(*delta.find("accepted"), json::Value(1));

  // A CC600 terminal, activated by the desktop manager over loopback, scans two products.
  Terminal terminal(port);
  ASSERT_NO_FATAL_FAILURE(terminal.activate());
  const std::string photoDigest = crypto::sha256Hex(photo(200));
  EXPECT_EQ(terminal.get("/api/product/" + barcode(200)).body,
            R"({"barcode":")" + barcode(200) +
                R"(","name":"Товар №200","ok":true,"photo_url":"/api/store-gateway/v1/images/)" +
                photoDigest +
                R"(","retail_price":777.00,"second_price":null,"source":"manager_data_hub",)"
                R"("stock":null,"unit":"шт"})"
                "\n");
  const httpclient::Response other = terminal.get("/api/product/" + barcode(9999));
  EXPECT_NE(other.body.find(R"("retail_price":449.90)"), std::string::npos) << other.body;

  // The terminal loads the photo from the LAN without a token.
  const httpclient::Response picture =
      terminal.get("/api/store-gateway/v1/images/" + photoDigest, /*withToken=*/false);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.body, photo(200));
  EXPECT_EQ(picture.headers.get("Content-Type"), "image/png");

  // The connector's upload worker hands on the full catalog and the delta; it is done once both
  // arrived and its status is idle. It looks every 20 s and waits 90 s after a failed try: the
  // bound leaves room for a few of those on a loaded machine.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        return delivered.changes().size() >= 2 && (*hub)->ServerCatalogStatus().state == "idle";
      },
      std::chrono::minutes(8), std::chrono::milliseconds(100)));
  const managerstore::ServerCatalogStatus status = (*hub)->ServerCatalogStatus();
  EXPECT_EQ(status.state, "idle") << status.lastError;
  EXPECT_EQ(status.lastError, "");
  const auto catalog = delivered.catalog();
  ASSERT_EQ(catalog.size(), static_cast<std::size_t>(kProducts));
  EXPECT_EQ(deliveredRetailPrice(catalog.at("item-200")), "777.00");
  EXPECT_EQ(deliveredRetailPrice(catalog.at("item-9999")), "449.90");
  EXPECT_EQ(delivered.images().size(), static_cast<std::size_t>(kProducts / 100));
  EXPECT_EQ(delivered.images().at(photoDigest), photo(200));
}

}  // namespace
}  // namespace scanlume
