// scanlume-vnc-relay: carries remote-screen sessions between the store's terminals and the
// central service. No arguments; runs until its process is ended.

#include "cmd/vnc-relay/relay.h"
#include "cmd/vnc-relay/settings.h"
#include "cmd/vnc-relay/status_server.h"
#include "internal/log/log.h"

int main() {
  using namespace scanlume;
  vncrelay::RelayOptions options;
  options.edgeStatusURL = vncrelay::kEdgeStatusURL.value();
  options.sessions.allowLoopbackTargets = vncrelay::kAllowLoopbackTargets.value() == "1";
  if (auto tls = websocket::TlsClient::create(); tls) {
    options.dial.tls = std::move(*tls);
  } else {
    log::line("relay tls: {}", tls.error().message);
  }
  vncrelay::Relay relay(std::move(options));
  // A busy status port leaves the relay without its status route, and nothing more.
  auto status = vncrelay::serveRelayStatus(vncrelay::kStatusListen.value(), relay);
  relay.run({});
}
