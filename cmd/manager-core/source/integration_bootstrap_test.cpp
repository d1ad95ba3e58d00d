/*
 * These tests drive the bootstrap endpoint that passes the delivery integration's parameters to a
 * store's 1C. The URL rules are tested directly through oneCBootstrapURL; the rest start the core,
 * post JSON to it and look both at its reply and at what a local HTTP peer standing in for 1C
 * received. The address comes either from the request's one_c_service_url or from the source
 * address in the saved configuration, and that choice also decides which credentials go along.
 * Failures are checked by status and by error text.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "cmd/manager-core/front/test_support.h"
#include "cmd/manager-core/source/source_routes.h"
#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"

namespace scanlume::managercore {
namespace {

using runtimecfg::RuntimeConfig;
using testing::Peer;

// Builds a configuration whose source has an HTTP address and a user, so that an address and
// credentials can be taken from it. The tests rely on the pair kassa and pw when they check the
// Authorization header.
RuntimeConfig httpSource(std::string baseURL) {
  RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = "ws";
  config.ws_base_url = std::move(baseURL);
  config.ws_username = "kassa";
  config.ws_password = "pw";
  return config;
}

// A given address is used first: spaces, a trailing slash, the query and the fragment are dropped,
// and the method name is appended. If the path has no /hs/ part, in either letter case, the
// default service is added, so /base becomes /base/hs/zizozudoderovo/integration-bootstrap. With
// no given address, the source's own is used, but whatever follows /hs/ there is replaced by the
// default service, since the source's service is a different one.
TEST(OneCBootstrapURL, GivenOrDerivedFromTheSourcePublication) {
  RuntimeConfig pg = runtimecfg::DefaultConfig();
  // In this mode the configuration offers no HTTP address to derive from, so these cases depend on
  // the given address alone, and an empty one is an error.
  pg.source_connection_mode = "pg";
  const struct {
    std::string_view given;
    RuntimeConfig config;
    std::string_view result;  // or the error
  } cases[] = {
      {" http://1c.local/base/hs/custom/ ", pg,
       "http://1c.local/base/hs/custom/integration-bootstrap"},
      {"https://1c.local:8443/base", pg,
       "https://1c.local:8443/base/hs/zizozudoderovo/integration-bootstrap"},
      {"http://1c.local/base/HS/x?token=1#top", pg,
       "http://1c.local/base/HS/x/integration-bootstrap"},
      {"1c.local/base", pg, "invalid Corvel Delivery 1C HTTP service URL"},
      {"http:///base", pg, "invalid Corvel Delivery 1C HTTP service URL"},
      {"", httpSource("http://1c.local/base/hs/scanlume"),
       "http://1c.local/base/hs/zizozudoderovo/integration-bootstrap"},
      {"", httpSource("http://1c.local/Магазин/hs/scanlume/product?barcode={barcode}"),
       "http://1c.local/Магазин/hs/zizozudoderovo/integration-bootstrap"},
      {"", httpSource(" "),
       "в профиле магазина не настроена HTTP-публикация 1С для Corvel Delivery"},
      {"", pg, "в профиле магазина не настроена HTTP-публикация 1С для Corvel Delivery"},
      {"", httpSource("not a url"), "invalid HTTP source URL"},
  };
  for (const auto& c : cases) {
    auto url = oneCBootstrapURL(c.given, c.config);
    // Success and failure are compared through one string, so a case that expects an error also
    // fails if a URL comes back instead.
    EXPECT_EQ(url ? *url : url.error().message, c.result) << c.given << " " << c.config.ws_base_url;
  }
}

// A 1C publication that records the calls of its bootstrap method.
struct OneC {
  // The status and body are what this peer answers with, which lets one struct play both a willing
  // and a failing 1C.
  explicit OneC(std::string path, int status = 200, std::string body = R"({"ok":true})") {
    peer.handle(std::move(path),
                [this, status, body](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  // The handler runs while the test thread may be reading, so both sides take the
                  // mutex before touching the calls.
                  std::lock_guard lock(mu);
                  // At most 1 << 20 bytes (1 MiB) of the body are accepted, and a failed read is
                  // recorded as an empty body, which then shows up in the test's comparison.
                  calls.push_back({request.headers, request.readAll(1 << 20).value_or("")});
                  w.writeHeader(status);
                  w.write(body);
                });
    peer.start();
  }
  struct Seen {
    httpheaders::Headers headers;
    std::string body;
  };
  // Returns a copy made under the lock, so the caller can inspect it without holding the mutex
  // while further calls arrive.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

  Peer peer;
  std::mutex mu;
  std::vector<Seen> calls;
};

constexpr std::string_view kMethodPath = "/base/hs/zizozudoderovo/integration-bootstrap";

// Builds a complete request whose values are padded with spaces, so each test using it also
// exercises trimming. The extra text is inserted just before the closing brace and must therefore
// begin with a comma, as in ,"one_c_service_url":"...".
std::string request(std::string_view extra = "") {
  return std::string(R"({"server_url":" https://delivery.example/ ","store_code":" 77 ",)") +
         R"("integration_token":" tok ","manager_installation_id":" inst ",)" +
         R"("manager_version":")" + std::string(kVersion) + "\"" + std::string(extra) + "}";
}

class IntegrationBootstrapTest : public testing::CoreTest {};

TEST_F(IntegrationBootstrapTest, PassesTheParametersToTheSourcesPublicationWithItsUser) {
  OneC oneC{std::string(kMethodPath)};
  // The saved address points at the scanlume service, while the peer answers only under
  // kMethodPath, so a 200 proves that the service part of the path was replaced.
  ASSERT_TRUE(configStore_.save(httpSource(oneC.peer.url() + "/base/hs/scanlume")));
  startCore();
  const auto response = post("/api/delivery/integration-bootstrap", request());
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(testing::bodyOf(response),
            json::Value::object(
                {{"ok", true}, {"one_c_url", oneC.peer.url() + std::string(kMethodPath)}}));
  // Exactly one call must have arrived; this is asserted, not just expected, because the next line
  // indexes the first element.
  ASSERT_EQ(oneC.seen().size(), 1u);
  const auto seen = oneC.seen()[0];
  // The body is compared as text, which fixes the key order as well as the values: keys are
  // sorted, " 77 " arrives as "77", and the server address loses its spaces and its trailing
  // slash.
  EXPECT_EQ(seen.body,
            R"({"integration_token":"tok","manager_installation_id":"inst","manager_version":")" +
                std::string(kVersion) +
                R"(","server_url":"https://delivery.example","store_code":"77"})");
  EXPECT_EQ(seen.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen.headers.get("Accept"), "application/json");
  EXPECT_EQ(seen.headers.get("X-Corvel-Manager-Bootstrap"), "1");
  EXPECT_EQ(seen.headers.get("Authorization"), "Basic " + crypto::base64Encode("kassa:pw"));
}

// The saved configuration has a user, but each request names another address, so that user must
// not be sent there. Only credentials given in the request itself may appear in the header.
TEST_F(IntegrationBootstrapTest, TheSourcesUserGoesNowhereButTheSourcesOwnAddress) {
  OneC source{"/unused"};
  OneC other{std::string(kMethodPath)};
  ASSERT_TRUE(configStore_.save(httpSource(source.peer.url() + "/base/hs/scanlume")));
  startCore();
  const struct {
    std::string extra;
    std::string authorization;
  } cases[] = {
      {"", ""},
      {R"(,"one_c_http_username":" admin ")", "Basic " + crypto::base64Encode("admin:")},
      {R"(,"one_c_http_password":" p ")", "Basic " + crypto::base64Encode(": p ")},
  };
  for (const auto& c : cases) {
    const auto response =
        post("/api/delivery/integration-bootstrap",
             request(R"(,"one_c_service_url":")" + other.peer.url() + "/base\"" + c.extra));
    // A 200 means the peer was reached in this round, so the last recorded call below is this
    // case's and not an earlier one's.
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(other.seen().back().headers.get("Authorization"), c.authorization) << c.extra;
  }
}

// Separates the kinds of failure by status: 400 for missing parameters, 409 when there is no
// usable 1C address, and 502 when 1C was called but refused or could not be reached. The peer's "
// boom \n" must come back trimmed to "boom".
TEST_F(IntegrationBootstrapTest, FailuresAndTheirReplies) {
  OneC failing{std::string(kMethodPath), 500, "  boom \n"};
  RuntimeConfig pg = runtimecfg::DefaultConfig();
  pg.source_connection_mode = "pg";
  ASSERT_TRUE(configStore_.save(pg));
  startCore();
  const struct {
    std::string body;
    int status;
    std::string error;  // a prefix for transport errors
  } cases[] = {
      {R"({"server_url":"https://d","store_code":"","integration_token":"t"})", 400,
       "delivery_bootstrap_incomplete"},
      {request(), 409, "в профиле магазина не настроена HTTP-публикация 1С для Corvel Delivery"},
      {request(R"(,"one_c_service_url":"ftp//x")"), 409,
       "invalid Corvel Delivery 1C HTTP service URL"},
      {request(R"(,"one_c_service_url":")" + failing.peer.url() + "/base\""), 502,
       "1C bootstrap HTTP 500: boom"},
      {request(R"(,"one_c_service_url":")" + testing::closedURL() + "\""), 502, "1C bootstrap: "},
  };
  for (const auto& c : cases) {
    const auto response = post("/api/delivery/integration-bootstrap", c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    const std::string error = testing::bodyOf(response).find("error")->asString();
    // Only the beginning is compared, because the text after "1C bootstrap: " for a closed port
    // depends on the system.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

// A 1C publication that keeps the caller waiting until the test ends.
struct SilentOneC {
  SilentOneC() {
    peer.handle(std::string(kMethodPath),
                [this](httpserver::Request&, httpserver::ResponseWriter& w) {
                  // Holds the reply until the destructor sets the promise, so the core's own limit
                  // is what ends the call.
                  released.wait();
                  w.writeHeader(200);
                });
    peer.start();
  }
  // This body runs before any member is destroyed, so the waiting handler is let go before the
  // peer is torn down.
  ~SilentOneC() { release.set_value(); }

  std::promise<void> release;
  // The order of these members matters. The future is made from the promise, so it must follow it,
  // and the peer comes last so that it is destroyed first, while the future its handler waits on
  // still exists.
  std::shared_future<void> released = release.get_future().share();
  Peer peer;
};

TEST_F(IntegrationBootstrapTest, A1CThatKeepsItsReplyIsGivenUpAtTheBootstrapsOwnLimit) {
  SilentOneC oneC;
  // The limit is cut from the default 15 seconds to 200 milliseconds to keep the test short. No
  // configuration is saved, since the request carries the address itself.
  startCore(CoreOptions{.oneCBootstrapLimit = std::chrono::milliseconds(200)});
  const auto response = post("/api/delivery/integration-bootstrap",
                             request(R"(,"one_c_service_url":")" + oneC.peer.url() + "/base\""));
  EXPECT_EQ(response.status, 502);
  // The message names the full method URL along with the timeout, so the whole text is compared
  // here, not just a prefix.
  EXPECT_EQ(*testing::bodyOf(response).find("error"),
            json::Value("1C bootstrap: Post \"" + oneC.peer.url() + std::string(kMethodPath) +
                        "\": время ожидания истекло"));
}

}  // namespace
}  // namespace scanlume::managercore
