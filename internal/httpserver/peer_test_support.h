#pragma once

// An HTTP peer run in the test's own process on a free loopback port, whose routes the test
// registers: the stand-in for a remote service that a test needs only a few answers of.
//
//   httpserver::testing::Peer peer;
//   peer.handle("/api/x", [](Request&, ResponseWriter& w) { w.write("y"); });
//   peer.start();
//   client.get(peer.url() + "/api/x");

#include <cstdint>
#include <memory>
#include <string>

#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"

namespace scanlume::httpserver::testing {

class Peer {
 public:
  explicit Peer(ServerOptions options = {}) : options_(std::move(options)) {}
  // Stops serving: no handler runs afterwards.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void handle(std::string path, Handler handler) {
    router_.handle(std::move(path), std::move(handler));
  }
  Router& router() { return router_; }
  // Starts listening; routes are fixed from here on. A peer that cannot listen ends the test
  // program.
  void start();
  // Starts listening with one handler for every request instead of the routes.
  void start(Handler handler);
  void stop();

  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::uint16_t port() const;

 private:
  ServerOptions options_;
  Router router_;
  std::unique_ptr<Server> server_;
};

}  // namespace scanlume::httpserver::testing
