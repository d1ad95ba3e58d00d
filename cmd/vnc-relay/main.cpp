// scanlume-vnc-relay: carries remote-screen sessions between the store's terminals and the
// central service. No arguments; runs until its process is ended.

#include <charconv>

#include "cmd/vnc-relay/relay.h"
#include "cmd/vnc-relay/settings.h"
#include "cmd/vnc-relay/status_server.h"
#include "internal/log/log.h"
#include "internal/platform/stop_requests.h"

int main() {
  using namespace scanlume;
  // A central service or viewer that hangs up mid-write must fail that write, not end the relay.
  platform::keepRunningOnBrokenPipe();
  vncrelay::RelayOptions options;
  options.edgeStatusURL = vncrelay::kEdgeStatusURL.value();
  options.sessions.allowLoopbackTargets = vncrelay::kAllowLoopbackTargets.value() == "1";
  const std::string maxSessions = vncrelay::kMaxSessions.value();
  std::size_t parsed = 0;
  const auto [end, error] =
      std::from_chars(maxSessions.data(), maxSessions.data() + maxSessions.size(), parsed);
  if (error == std::errc() && end == maxSessions.data() + maxSessions.size() && parsed > 0) {
    options.sessions.maxSessions = parsed;
  } else {
    log::line("relay settings: {} is no positive whole number; {} sessions at most",
              vncrelay::kMaxSessions.envName(), options.sessions.maxSessions);
  }
  if (auto tls = websocket::TlsClient::create(); tls) {
    options.dial.tls = std::move(*tls);
  } else {
    log::line("relay tls: {}", tls.error().message);
  }
  vncrelay::Relay relay(std::move(options));
  // A busy status port leaves the relay without its status route, and nothing more; its log
  // says so, as the manager core's view of the relay then shows only that it does not answer.
  auto status = vncrelay::serveRelayStatus(vncrelay::kStatusListen.value(), relay);
  if (!status) log::line("relay status: {}", status.error().message);
  relay.run({});
}
