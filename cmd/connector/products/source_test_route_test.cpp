// POST /api/internal/source-test: does the configured live source answer at all?

#include <gtest/gtest.h>

#include "cmd/connector/products/route_test_support.h"

namespace scanlume::products::testing {
namespace {

class SourceTest : public RouteTest {
 protected:
  Reply post() { return request("POST", "/api/internal/source-test", ""); }
};

// Covers the method check: a GET gets 405 with the JSON error body and its closing newline.
TEST_F(SourceTest, OnlyPostFromLoopback) {
  start();
  const Reply reply = request("GET", "/api/internal/source-test", "");
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body, R"({"detail":"method_not_allowed","ok":false})"
                        "\n");
}

// Success means that the service answered, not that it has the product. The recorded call shows
// that one request went out, with thirteen zeros as the barcode.
TEST_F(SourceTest, ServiceThatDoesNotKnowTheTestBarcodeResponded) {
  start();
  const Reply reply = post();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"message":"source_responded","mode":"http","ok":true})"
                        "\n");
  const auto calls = service_->calls(fake1c::kProductPath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rawQuery, "barcode=0000000000000");
}

// The catalog holds an item with the very barcode the test sends. The 503 that carries the
// service's own 502 shows that the live source was asked and that the item did not stand in for
// it.
TEST_F(SourceTest, SkipsTheSyncedCatalog) {
  startWorker({hubItem("zero", "0000000000000", "1.00")});
  service_->replaceReplies(std::string(fake1c::kProductPath), {502, "text/plain", "", {}});
  start();
  const Reply reply = post();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"detail":"ошибка HTTP-сервиса 1С: HTTP 502","mode":"http","ok":false})"
                        "\n");
}

// Missing SQL is reported as a failed source, so the status is 503 and the body still names the
// mode.
TEST_F(SourceTest, PostgreSQLModeWithoutQuery) {
  config().source_connection_mode = "pg";
  start();
  const Reply reply = post();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"detail":"pg_product_sql_empty","mode":"pg","ok":false})"
                        "\n");
}

// The configuration is replaced by an error after the start. The 500 reply has no "mode", unlike
// the 503 replies above.
TEST_F(SourceTest, UnreadableConfiguration) {
  start();
  setConfig(fail("config.json: broken"));
  const Reply reply = post();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"detail":"config.json: broken","ok":false})"
                        "\n");
}

}  // namespace
}  // namespace scanlume::products::testing
