/*
 * Brings the connector up from its settings and serves HTTP until the listener ends. The port is
 * worked out first, because discovery and the connector are both given it; background work starts
 * before the server listens, and serve then blocks.
 */
#include "cmd/connector/front/startup.h"

#include <charconv>

#include "cmd/connector/front/connector.h"
#include "cmd/connector/front/front.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/version/version.h"

namespace scanlume::connector {

namespace {

terminals::LanDiscoveryOptions lanDiscoveryOptions(const std::string& listenPort) {
  terminals::LanDiscoveryOptions options;
  options.rebind.serverPort = listenPort;
  const std::string port = kDiscoveryPort.value();
  std::uint16_t parsed = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), parsed);
  // The whole text must be a number that fits 16 bits. "80a" parses as 80 but stops short of the
  // end, and "70000" is out of range; both keep the default port.
  if (error == std::errc() && end == port.data() + port.size()) {
    options.port = parsed;
  } else {
    log::line("LAN discovery: {} is no port number; udp/{}", kDiscoveryPort.envName(),
              options.port);
  }
  return options;
}

}  // namespace

int runConnector() {
  // A store's terminals keep connections open; the inherited limit would run out first.
  if (auto raised = httpserver::raiseOpenFileLimit(); !raised) {
    log::line("open file limit: {}", raised.error().message);
  }
  const std::string address = kListenAddress.value();
  // Terminals are told the port the listener really takes.
  const std::string port = address.substr(address.rfind(':') + 1);
  const std::string listenPort = port.empty() ? "8096" : port;
  Connector connector({.dataDir = runtimecfg::DataDir(),
                       .clock = nullptr,
                       .lanDiscovery = lanDiscoveryOptions(listenPort),
                       .listenPort = listenPort,
                       .desktopManagerURL = settings::localURL(settings::kManagerListen.value())});
  connector.start();

  log::line("Scanlume Connector v{} listening on {}", kVersion, address);
  auto server = httpserver::Server::listen(serverOptions(address), connector.handler());
  // A failed listen is turned into a failed result, so both kinds of failure reach the one log
  // line below.
  Result<void> served = server ? (*server)->serve() : Result<void>(std::unexpected(server.error()));
  log::line("{}", served ? std::string("http server stopped") : served.error().message);
  return 1;
}

}  // namespace scanlume::connector
