#pragma once

// The cloud delivery service, for tests: an HTTP server on a loopback port that checks the
// credentials each route demands, records every call and answers from a script of replies per
// path, else from the route's responder, else with 200 {"ok":true}. Endpoint groups (catalog,
// relay, data source, ...) register their routes and responders on it; tests script failures
// (409, 429, 5xx, slow replies) in front of them.
//
//   auto delivery = fakedelivery::Service::start().value();
//   delivery->route("/api/corvel-manager/retail-data", fakedelivery::Credentials::connector);
//   delivery->script("/api/corvel-manager/retail-data", {.status = 503});
//   ... connector with the binding's server_url = delivery->url() ...
//   ASSERT_TRUE(delivery->waitForCalls("/api/corvel-manager/retail-data", 2));
//
// A call that fails its route's credential check gets 401 and is recorded with the reason; it
// takes no scripted reply. A path no route serves gets 404.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/httpheaders/headers.h"
#include "internal/json/value.h"
#include "internal/version/version.h"
#include "testing/support/eventually.h"

namespace scanlume::fakedelivery {

inline constexpr std::string_view kApiPrefix = "/api/corvel-manager";

// What the service demands of a caller before it serves a route.
enum class Credentials {
  // Nothing (the extension catalog and its downloads).
  none,
  // Authorization "Bearer <token>" (the data source).
  bearer,
  // bearer, and X-Corvel-Manager-Token with the same token (the manager core's relay).
  token,
  // token, and X-Corvel-Manager-Installation and X-Corvel-Manager-Installation-ID both present
  // and equal to the installation id (which may be empty), X-Corvel-Manager-Version present and
  // Accept "application/json" (the connector).
  connector,
};

struct Options {
  // The installation's token and id that callers must present.
  std::string token = "delivery-installation-token";
  std::string installationId = "delivery-installation-1";
  // Largest request body accepted; a larger one gets 413.
  std::size_t maxBodyBytes = 64u << 20;
};

// One reply. A delay holds the reply back for that long (cut short when the service stops),
// for a caller's time-out; it is real time, so keep it well above the caller's limit.
struct Reply {
  int status = 200;
  std::string body = R"({"ok":true})";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};
};

// A JSON reply of the value.
Reply jsonReply(int status, const json::Value& value);

// One call as the service received it.
struct Call {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without "?"
  httpheaders::Headers headers;
  std::string body;
  json::Value json;     // the body parsed; null when it is no JSON
  std::string refused;  // why the credential check refused it; "" when it passed
};

// Answers a call that passed its checks and found no scripted reply.
using Responder = std::function<Reply(const Call&)>;

class Service {
 public:
  static Result<std::unique_ptr<Service>> start(Options options = {});
  ~Service();  // stops; delayed replies are cut short
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "http://127.0.0.1:<port>": the binding's server_url.
  [[nodiscard]] std::string url() const;
  [[nodiscard]] const Options& options() const;
  // The headers a caller with Credentials::connector sends, for tests that call directly.
  [[nodiscard]] httpheaders::Headers connectorHeaders(std::string_view version = kVersion) const;

  // Serves a pattern: a path, or with a trailing "/" everything beneath it (the longest
  // pattern wins). Without a responder, calls get 200 {"ok":true}. A route may be replaced.
  void route(std::string pattern, Credentials credentials, Responder responder = {});

  // Queues a reply for the next call of a path (or of a pattern with a trailing "/": any path
  // beneath it, an exact path's script going first). Replies are taken in order.
  void script(std::string path, Reply reply);

  // Every call in order of arrival, or those of one path.
  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::vector<Call> calls(std::string_view path) const;
  // Waits, in real time bounded only against a hang, until the path has had `count` calls.
  bool waitForCalls(std::string_view path, std::size_t count,
                    std::chrono::milliseconds wait = testsupport::kPatience) const;

  struct Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scanlume::fakedelivery
