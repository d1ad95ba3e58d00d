#include "cmd/manager-core/front/startup.h"

#include <chrono>

#include "cmd/manager-core/front/core.h"
#include "cmd/manager-core/front/core_log.h"
#include "cmd/manager-core/front/session_token.h"
#include "internal/httpserver/listen_address.h"
#include "internal/httpserver/server.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/version/version.h"

namespace scanlume::managercore {

namespace {

using namespace std::chrono_literals;

httpserver::ServerOptions serverOptions(std::string address) {
  return {.address = std::move(address),
          .headerTimeout = 10s,
          .readTimeout = 30s,
          .writeTimeout = 120s,
          .idleTimeout = 90s,
          .maxHeaderBytes = 32768};
}

}  // namespace

int runManagerCore() {
  const std::string address = kListenAddress.value();
  // Its routes trust the token file, which only this computer can read.
  if (auto local = httpserver::loopbackListenAddress(address); !local) {
    log::line("Manager Core: {}", local.error().message);
    return 1;
  }
  const auto dataDir = runtimecfg::DataDir();
  // Failures here surface again, with their own errors, at the first use of the folder.
  (void)runtimecfg::EnsureDataDir(dataDir);
  CoreLog coreLog(chooseLogFile(dataDir));

  auto token = writeSessionToken(dataDir);
  if (!token) {
    log::line("Manager Core local session token: {}", token.error().message);
    return 1;
  }
  if (token->size() < 64) {
    log::write("manager_core_session_token_invalid");
    return 1;
  }

  std::error_code unknown;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", unknown);
  Core core(CoreOptions{
      .dataDir = dataDir,
      .connectorURL = kConnectorURL.value(),
      .android = {.programFolder = unknown ? std::filesystem::path() : program.parent_path()}});
  core.start();

  auto server = httpserver::Server::listen(serverOptions(address), core.handler(std::move(*token)));
  if (!server) {
    log::write(server.error().message);
    return 1;
  }
  log::line("Corvel Manager Core v{} listening {}", kVersion, address);
  auto served = (*server)->serve();
  log::write(served ? std::string("http server stopped") : served.error().message);
  return 1;
}

}  // namespace scanlume::managercore
