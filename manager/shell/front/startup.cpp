/*
 * Runs the manager from its options to the exit status. Routes are registered before the server
 * listens, and serve() then holds the thread until the server ends.
 */
#include "manager/shell/front/startup.h"

#include <fmt/format.h>

#include "internal/log/log.h"
#include "internal/platform/stop_requests.h"
#include "internal/version/version.h"
#include "manager/shell/front/manager.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager {

int runManager() {
  const std::string address = kListenAddress.value();
  const std::string startURL = fmt::format("http://{}/?v={}", address, kVersion);
  Manager manager({.folder = DataFolder::fromEnvironment(), .sessionToken = newLocalSession()});
  manager.start();
  auto server = httpserver::Server::listen(serverOptions(address), manager.handler());
  if (!server) {
    log::line("{}", server.error().message);
    return 1;
  }
  // The callback refers to server, so stop is declared after it and destroyed before it. The start
  // event is written only once listening has succeeded.
  platform::StopRequests stop([&] { (*server)->stop(); }, platform::StopKind::windowClose);
  manager.events.write(fmt::format("Manager v{} started: {}", kVersion, startURL));
  log::line("Corvel Manager v{}: {}", kVersion, startURL);
  if (auto served = (*server)->serve(); !served) {
    log::line("{}", served.error().message);
    return 1;
  }
  return 0;
}

}  // namespace scanlume::manager
