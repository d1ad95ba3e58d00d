// What a client sends on one connection, as the HTTP server reads it: request lines, headers,
// bodies of every framing, pipelined requests. The server answers each request it can read
// through its router, refuses the rest, and closes; it never crashes or hangs.

#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/loopback.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"

namespace {

namespace httpserver = scanlume::httpserver;
namespace fuzz = scanlume::fuzz;
using scanlume::fuzz::require;

// One server for the whole run: libFuzzer calls the target function and offers no object to
// keep it in.
struct Served {
  Served() {
    router.handle("/echo", [](httpserver::Request& request, httpserver::ResponseWriter& w) {
      auto body = request.readAll(1 << 16);
      w.header().set("Content-Type", "application/octet-stream");
      w.write(body ? *body : body.error().message);
    });
    router.handle("/prefix", [](httpserver::Request& request, httpserver::ResponseWriter& w) {
      auto body = request.readPrefix(64);
      w.write(body ? *body : body.error().message);
    });
    router.handle("/api/local/", [](httpserver::Request& request, httpserver::ResponseWriter& w) {
      httpserver::writeJSON(w, httpserver::isLoopbackRequest(request) ? 200 : 403, nullptr);
    });
    auto listening = httpserver::Server::listen({}, router.handler());
    require(listening.has_value(), "the server listens");
    server = std::move(*listening);
    server->start();
  }
  httpserver::Router router;
  std::unique_ptr<httpserver::Server> server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Served served;
  fuzz::sendAllThenDrain(fuzz::connectLoopback(served.server->port()),
                         std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
