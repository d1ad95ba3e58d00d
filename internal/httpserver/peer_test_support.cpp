#include "internal/httpserver/peer_test_support.h"

#include <cstdio>
#include <cstdlib>

namespace scanlume::httpserver::testing {

Peer::~Peer() {
  stop();
}

void Peer::start() {
  start(router_.handler());
}

void Peer::start(Handler handler) {
  auto server = Server::listen(options_, std::move(handler));
  if (!server) {
    // Only an exhausted machine has no loopback port to give: no test can go on.
    std::fprintf(stderr, "test peer cannot listen: %s\n", server.error().message.c_str());
    std::abort();
  }
  server_ = std::move(*server);
  server_->start();
}

void Peer::stop() {
  if (server_) server_->stop();
}

std::string Peer::url() const {
  return "http://" + server_->address();
}

std::uint16_t Peer::port() const {
  return server_->port();
}

}  // namespace scanlume::httpserver::testing
