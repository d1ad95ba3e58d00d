/*
 * Builds the relay's status listener: one handler takes a snapshot of the relay, adds the
 * process's memory figures and replies with both as one line of JSON. The server is already
 * started when the caller receives it; a failure to listen or to start comes back as the error
 * instead.
 */
#include "cmd/vnc-relay/status_server.h"

#include "cmd/vnc-relay/memory.h"
#include "cmd/vnc-relay/relay.h"
#include "internal/httpserver/router.h"
#include "internal/json/json.h"

namespace scanlume::vncrelay {

Result<std::unique_ptr<httpserver::Server>> serveRelayStatus(const std::string& address,
                                                             const Relay& relay) {
  // Shared with the serving callback below, which keeps the router alive after this function
  // returns.
  auto router = std::make_shared<httpserver::Router>();
  router->handle("/status", [&relay](httpserver::Request&, httpserver::ResponseWriter& w) {
    const RelayStatus status = relay.status();
    // Measured outside the status lock, as they take a moment.
    const MemoryFigures memory = readMemoryFigures();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(json::write(statusJSON(status, memory)) + "\n");
  });
  httpserver::ServerOptions options;
  options.address = address;
  options.ioThreads = 1;
  options.maxWorkers = 8;
  auto server = httpserver::Server::listen(
      options,
      [router](httpserver::Request& r, httpserver::ResponseWriter& w) { router->serve(r, w); });
  if (!server) return fail(server.error());
  if (auto started = (*server)->start(); !started) return fail(started.error());
  return server;
}

}  // namespace scanlume::vncrelay
