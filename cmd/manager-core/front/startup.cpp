#include "cmd/manager-core/front/startup.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "cmd/manager-core/front/core.h"
#include "cmd/manager-core/front/core_log.h"
#include "cmd/manager-core/front/session_token.h"
#include "internal/clock/clock.h"
#include "internal/httpserver/listen_address.h"
#include "internal/httpserver/server.h"
#include "internal/log/log.h"
#include "internal/platform/lock_file.h"
#include "internal/platform/service_presence.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/settings/listeners.h"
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

constexpr std::string_view kAnotherCoreRuns =
    "Corvel Manager Core: another core runs over this data folder; this one ends";

constexpr std::string_view kGivingWay =
    "Corvel Manager Core: the service runs and starts a core of its own; this one ends";

// Looks every half second, well within the supervisor's pause between two starts, whether the
// service runs; calls `giveWay` once it does.
void watchForService(const std::filesystem::path& dataDir, clock::Clock& clock,
                     std::stop_token stop, const std::function<void()>& giveWay) {
  while (clock.sleepFor(500ms, stop)) {
    if (platform::serviceRunning(dataDir)) {
      giveWay();
      return;
    }
  }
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

  // Started by the desktop manager while the service did not run: the service's own core comes
  // first, since beside this one it could not run and the supervisor would start all three
  // programs again and again.
  const bool standIn = platform::kStandInCore.value() == "1";
  if (standIn && platform::serviceRunning(dataDir)) {
    log::write(kGivingWay);
    return 1;
  }

  const std::string token = newSessionToken();
  if (token.size() < 64) {
    log::write("manager_core_session_token_invalid");
    return 1;
  }

  // One core per data folder: the token file and the DataHub are the running core's, and a core
  // that comes while it runs ends before it touches either. The system lets go of the lock
  // when its core ends, however it ends.
  auto coreLock = platform::tryLockExclusive(dataDir / "manager-core.lock", 0600);
  if (!coreLock) {
    log::write(coreLock.error().wrap("Manager Core lock").message);
    return 1;
  }
  if (!coreLock->has_value()) {
    log::write(kAnotherCoreRuns);
    return 1;
  }

  std::error_code unknown;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", unknown);
  Core core(CoreOptions{
      .dataDir = dataDir,
      .connectorURL = kConnectorURL.value(),
      .relayURL = settings::localURL(settings::kRelayStatusListen.value()),
      .android = {.programFolder = unknown ? std::filesystem::path() : program.parent_path()}});

  // The token is in its file before the port listens, so whoever can connect reads the token
  // this core takes. Between the bind and the listen: a core that finds the port listened on
  // (a core of another data folder, any other program) ends without having replaced the token.
  // Clients that connect before serving starts wait in the backlog.
  httpserver::ServerOptions options = serverOptions(address);
  options.beforeListen = [&dataDir, &token]() -> Result<void> {
    if (auto written = writeSessionToken(dataDir, token); !written) {
      return std::unexpected(written.error().wrap("Manager Core local session token"));
    }
    return {};
  };
  auto server = httpserver::Server::listen(std::move(options), core.handler(token));
  if (!server) {
    log::write(server.error().message);
    return 1;
  }
  core.start();
  if (auto started = (*server)->start(); !started) {
    log::write(started.error().message);
    return 1;
  }
  log::line("Corvel Manager Core v{} listening {}", kVersion, address);
  std::jthread serviceWatch;
  if (standIn) {
    serviceWatch = std::jthread([&](std::stop_token stop) {
      watchForService(dataDir, clock::systemClock(), stop, [&] {
        log::write(kGivingWay);
        (*server)->stop();
      });
    });
  }
  auto served = (*server)->serve();
  log::write(served ? std::string("http server stopped") : served.error().message);
  return 1;
}

}  // namespace scanlume::managercore
