/*
 * Checks routing through a real server on a free local port, so that paths are parsed and
 * redirects sent as a client would see them. The fixture registers overlapping routes whose
 * handlers answer with their own name and the path they saw, which lets a response body prove
 * which route won. Registration errors need no server and are tested on a bare router.
 */
#include "internal/httpserver/router.h"

#include <gtest/gtest.h>

#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"

namespace scanlume::httpserver {
namespace {

Handler named(std::string name) {
  return [name](Request& request, ResponseWriter& w) { w.write(name + " " + request.path); };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/api/runtime/status", named("status"));
    router_.handle("/api/mk500/", named("mk500"));
    router_.handle("/api/store-gateway/v1/", named("gateway"));
    router_.handle("/api/store-gateway/v1/images/", named("images"));
    router_.handle("/sl", named("index"));
    auto server = Server::listen({}, router_.handler());
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    server_->start();
  }
  // The target goes out exactly as written, so doubled slashes and dot segments reach the router
  // instead of being tidied by a client library.
  testing::RawResponse get(std::string_view target, std::string_view method = "GET") {
    return testing::exchange(server_->port(),
                             std::string(method) + " " + std::string(target) +
                                 " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  }

  // Declared before server_, so it is destroyed after it: the server's handler points at this
  // router, and the server's destructor stops the handlers first.
  Router router_;
  std::unique_ptr<Server> server_;
};

TEST_F(RouterTest, ExactPathsAndLongestSubtreeWin) {
  struct Case {
    std::string_view target;
    std::string_view body;
  } cases[] = {
      {"/api/runtime/status", "status /api/runtime/status"},
      {"/api/mk500/", "mk500 /api/mk500/"},
      {"/api/mk500/check?barcode=1", "mk500 /api/mk500/check"},
      {"/api/store-gateway/v1/health", "gateway /api/store-gateway/v1/health"},
      {"/api/store-gateway/v1/images/abc", "images /api/store-gateway/v1/images/abc"},
      {"/api/store-gateway/v1/images/", "images /api/store-gateway/v1/images/"},
      {"/sl", "index /sl"},
  };
  for (const auto& c : cases) {
    auto response = get(c.target);
    EXPECT_EQ(response.status, 200) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
  }
}

TEST_F(RouterTest, UnknownPathsGetThePlainNotFound) {
  // An exact pattern does not cover its path with a slash added, and the router redirects only
  // towards a slash: /sl/ is not sent to /sl.
  for (std::string_view target : {"/nope", "/api/runtime/status/", "/sl/", "/api/runtime"}) {
    auto response = get(target);
    EXPECT_EQ(response.status, 404) << target;
    EXPECT_EQ(response.body, "404 page not found\n") << target;
    EXPECT_EQ(response.headers["content-type"], "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, RedirectsSubtreesWithoutSlashAndUncleanPaths) {
  struct Case {
    std::string_view target;
    std::string_view location;
  } cases[] = {
      {"/api/mk500", "/api/mk500/"},
      {"/api/mk500?x=1", "/api/mk500/?x=1"},
      {"/api/store-gateway/v1/images", "/api/store-gateway/v1/images/"},
      {"//api/runtime/status", "/api/runtime/status"},
      {"/api/./mk500/check", "/api/mk500/check"},
      {"/api/x/../mk500/a%20b/", "/api/mk500/a%20b/"},
      {"/a/..", "/"},
  };
  for (const auto& c : cases) {
    auto response = get(c.target);
    EXPECT_EQ(response.status, 301) << c.target;
    EXPECT_EQ(response.headers["location"], c.location) << c.target;
  }
  // The redirect does not depend on the method; among methods, only CONNECT is exempt in the
  // router.
  EXPECT_EQ(get("/api/mk500", "POST").status, 301);
}

TEST_F(RouterTest, AGuardAnswersBeforeTheHandlerOfItsRouteOnly) {
  // The handler the server holds refers to router_ itself, so a guard added after SetUp takes
  // effect. No request has been sent yet, so nothing reads the route while it changes.
  router_.guard("/api/mk500/", [](const Request& request, ResponseWriter& w) {
    if (request.query("pass") == "1") return true;
    w.writeHeader(403);
    w.write("guarded " + request.path);
    return false;
  });
  auto refused = get("/api/mk500/check");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "guarded /api/mk500/check");
  EXPECT_EQ(get("/api/mk500/check?pass=1").body, "mk500 /api/mk500/check");
  EXPECT_EQ(get("/api/store-gateway/v1/health").body, "gateway /api/store-gateway/v1/health");
}

TEST(RouterRegistration, RefusesDuplicatesAndRelativePatterns) {
  Router router;
  // /a and /a/ are different patterns, one exact and one a subtree, so the second is no duplicate.
  router.handle("/a", named("a"));
  router.handle("/a/", named("a subtree"));
  EXPECT_THROW(router.handle("/a", named("again")), std::invalid_argument);
  EXPECT_THROW(router.handle("a", named("relative")), std::invalid_argument);

  const Guard pass = [](const Request&, ResponseWriter&) { return true; };
  router.guard("/a/", pass);
  EXPECT_THROW(router.guard("/a/", pass), std::invalid_argument);
  // A guard needs its exact pattern registered: /b has no route, so there is nothing to attach it
  // to.
  EXPECT_THROW(router.guard("/b", pass), std::invalid_argument);
}

}  // namespace
}  // namespace scanlume::httpserver
