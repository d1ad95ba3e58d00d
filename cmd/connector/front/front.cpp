/*
 * Wraps the router's handler in the checks that come before any route, and fills in the listener's
 * settings. Connector::handler puts the version header outermost, so it is already set when the
 * limits answer 429 or 413 themselves. Inside the limits a slot is taken first, then the declared
 * length is checked, then the readable body is capped; the slot stays taken until the inner
 * handler returns.
 */
#include "cmd/connector/front/front.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/json/value.h"
#include "internal/version/version.h"

namespace scanlume::connector {

using httpserver::Handler;
using httpserver::Request;
using httpserver::ResponseWriter;

Handler withVersionHeader(Handler next) {
  return [next = std::move(next)](Request& request, ResponseWriter& w) {
    w.header().set("X-Scanlume-Connector", std::string(kVersion));
    next(request, w);
  };
}

std::uint64_t bodyCapFor(std::string_view path) {
  constexpr std::string_view kImages = "/api/store-gateway/v1/images";
  // The index is in range: an equal path has matched already, so one that starts with the prefix
  // here is longer. The '/' test keeps "/api/store-gateway/v1/imagesx" at 4 MiB.
  const bool images = path == kImages || (path.starts_with(kImages) && path[kImages.size()] == '/');
  return images ? kImageBodyCap : kBodyCap;
}

Handler withRequestLimits(Handler next, httpserver::RequestLimiter& limiter) {
  return [next = std::move(next), &limiter](Request& request, ResponseWriter& w) {
    const std::string key = httpserver::clientIP(request);
    if (!limiter.acquire(key)) {
      w.header().set("Retry-After", "1");
      httpserver::writeJSON(w, 429, json::Value::object({{"detail", "too_many_requests"}}));
      return;
    }
    // Released on every way out, a throwing handler included.
    struct Release {
      httpserver::RequestLimiter& limiter;
      // A reference is enough, as key is declared before release and so is destroyed after it.
      const std::string& key;
      ~Release() { limiter.release(key); }
    } release{limiter, key};

    const std::uint64_t cap = bodyCapFor(request.path);
    // A chunked body declares no length and passes here; limitBody below stops it while it is
    // read.
    if (request.contentLength && *request.contentLength > cap) {
      httpserver::writeJSON(w, 413, json::Value::object({{"detail", "request_too_large"}}));
      return;
    }
    if (request.method != "GET" && request.method != "HEAD") request.limitBody(cap);
    next(request, w);
  };
}

namespace {

// The setting's value; its default when that is not a whole number (0: no cap).
std::size_t connectionsPerClient() {
  const std::string text = kMaxConnectionsPerClient.value();
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x", an empty text or a number too large for size_t
  // gives 256.
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  return 256;
}

}  // namespace

httpserver::ServerOptions serverOptions(std::string address) {
  httpserver::ServerOptions options;
  options.address = std::move(address);
  options.headerTimeout = std::chrono::seconds(10);
  options.readTimeout = std::chrono::seconds(30);
  options.writeTimeout = std::chrono::seconds(300);
  options.idleTimeout = std::chrono::seconds(90);
  options.bodyGrace = std::chrono::seconds(5);
  options.minBodyRate = 1024;
  options.maxConnectionsPerClient = connectionsPerClient();
  options.maxHeaderBytes = 32768;
  // Price lookups answer from the catalog on the thread that read them (Runs::quick routes), so
  // the I/O threads are as many as the cores that lookups may use.
  options.ioThreads = std::max(2u, std::thread::hardware_concurrency());
  options.tryOnIoThread = true;
  options.maxWorkers = 256;
  return options;
}

}  // namespace scanlume::connector
