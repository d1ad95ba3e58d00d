// GET /api/mk500/check: the live source only, KEY=value lines, and the terminal's record.

#include <gtest/gtest.h>

#include "cmd/connector/products/route_test_support.h"
#include "testing/fake1c/sample_catalog.h"

namespace scanlume::products::testing {
namespace {

class MK500Check : public RouteTest {
 protected:
  Reply check(const std::string& query, const std::string& method = "GET") {
    return request(method, "/api/mk500/check?" + query, "");
  }
  std::vector<terminals::DeviceRecord> records() {
    auto list = terminals::loadDevicesLocked(*devices_);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<terminals::DeviceRecord>{};
  }
  const terminals::DeviceRecord* mk500(std::string_view id) {
    static std::vector<terminals::DeviceRecord> kept;
    kept = records();
    for (const auto& record : kept) {
      if (record.device_type == "mk500" && record.hardware_id == id) return &record;
    }
    return nullptr;
  }
};

TEST_F(MK500Check, ProductFromTheServiceAsLines) {
  products_->setProducts({{"4601000000001", "Молоко\r\nFOUND=0", "шт", "1500000", "", ""}});
  start();
  const Reply reply = check("barcode=4601000000001&device_id=MK-1&app_version=2.1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body,
            "OK=1\nFOUND=1\nBARCODE=4601000000001\nNAME=Молоко  FOUND=0\nUNIT=шт\n"
            "RETAIL_PRICE=1.5e+06\n");

  const Reply head = check("barcode=4601000000001&device_id=MK-1", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(MK500Check, SyncedCatalogPriceAsStored) {
  startWorker({fake1c::sampleProduct(1, "1500000.00")});
  start();
  const Reply reply = check("barcode=" + fake1c::sampleBarcode(1) + "&device_id=MK-1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(lineValue(reply.body, "RETAIL_PRICE"), "1500000.00");
  EXPECT_EQ(productCalls(), 0u);
}

TEST_F(MK500Check, NeverAsksTheDataHub) {
  openHub({hubItem("milk", "4601000000001", "89.90")});
  start();
  const Reply reply = check("barcode=4601000000001&device_id=MK-1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK=1\nFOUND=0\nBARCODE=4601000000001\n");
  EXPECT_EQ(productCalls(), 1u);
}

TEST_F(MK500Check, Refusals) {
  start();
  struct Case {
    std::string query;
    std::string method;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"barcode=4601", "GET", 400, "device_id_required"},
      {"barcode=46&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=" + std::string(65, '1') + "&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=46+01&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=46%2F01&device_id=MK-1", "GET", 400, "bad_barcode"},
      {"barcode=4601&device_id=MK-1", "POST", 405, "method_not_allowed"},
  };
  for (const Case& c : cases) {
    const Reply reply = check(c.query, c.method);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, "OK=0\nERROR=" + c.code + "\nDETAIL=" + c.code + "\n") << c.query;
  }
  // Refused barcodes still recorded the terminal.
  ASSERT_NE(mk500("MK-1"), nullptr);
}

TEST_F(MK500Check, SourceFailureIsAConnectionErrorOfAtMost300Bytes) {
  config().source_connection_mode = "pg";
  config().pg_host = "127.0.0.1";
  config().pg_port = 1;
  config().pg_product_sql = "SELECT name FROM goods WHERE barcode=$1";
  start();
  const Reply reply = check("barcode=4601&device_id=MK-1");
  EXPECT_EQ(reply.status, 503);
  const std::string detail = lineValue(reply.body, "DETAIL");
  EXPECT_TRUE(detail.starts_with("connection_error: dial tcp 127.0.0.1:1")) << detail;
  EXPECT_LE(detail.size(), 300u);
  EXPECT_EQ(lineValue(reply.body, "ERROR"), "connection_error");
}

TEST_F(MK500Check, UnreadableConfiguration) {
  start();
  setConfig(fail("config.json: broken"));
  const Reply reply = check("barcode=4601&device_id=MK-1");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            "OK=0\nERROR=gateway_config_unavailable\nDETAIL=gateway_config_unavailable: "
            "config.json: broken\n");
}

TEST_F(MK500Check, RecordsAndRefreshesTheTerminal) {
  start();
  ASSERT_EQ(check("barcode=4601&device_id=mk-7&device_name=Касса&app_version=1.0").status, 200);
  const terminals::DeviceRecord* first = mk500("mk-7");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name, "Касса");
  EXPECT_EQ(first->ip, "127.0.0.1");
  EXPECT_EQ(first->token.size(), 43u);
  const std::string token = first->token;
  const std::int64_t since = first->online_since_at;
  EXPECT_EQ(first->last_seen_at, since);

  // Another case of the id, no name, no version: the same record, the request's id, "MK500",
  // the stored version.
  clock_.advance(std::chrono::seconds(90));
  ASSERT_EQ(check("barcode=4601&device_id=MK-7").status, 200);
  std::vector<terminals::DeviceRecord> list = records();
  ASSERT_EQ(list.size(), 2u);  // the CC600 terminal and this one
  const terminals::DeviceRecord* again = mk500("mk-7");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->device_id, "MK-7");
  EXPECT_EQ(again->name, "MK500");
  EXPECT_EQ(again->app_version, "1.0");
  EXPECT_EQ(again->token, token);
  EXPECT_EQ(again->online_since_at, since);

  // Silent for 91 seconds: a new streak.
  clock_.advance(std::chrono::seconds(91));
  ASSERT_EQ(check("barcode=4601&device_id=MK-7").status, 200);
  EXPECT_EQ(mk500("mk-7")->online_since_at, since + 181);
}

TEST_F(MK500Check, UnreadableRegistryIsNeverWrittenOver) {
  start();
  std::filesystem::remove(dir_.path() / "devices.json");
  std::filesystem::create_directory(dir_.path() / "devices.json");
  const Reply reply = check("barcode=4601&device_id=MK-1");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(lineValue(reply.body, "ERROR"), "local_device_save_failed");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "devices.json"));
}

}  // namespace
}  // namespace scanlume::products::testing
