#include "manager/front/startup.h"

#include <fmt/format.h>

#include <thread>

#include "internal/httpserver/listen_address.h"
#include "internal/log/log.h"
#include "internal/platform/known_folders.h"
#include "internal/version/version.h"
#include "manager/front/manager.h"
#include "manager/shell/startup/core_start.h"
#include "manager/shell/startup/probes.h"
#include "manager/shell/startup/takeover.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager {

namespace {

using std::chrono::milliseconds;

// Waits up to 8 s for a stopped listener to let go of the port; whether it did.
bool portReleased(const std::string& address, clock::Clock& clock) {
  const auto deadline = clock.steadyNow() + std::chrono::seconds(8);
  while (tcpReachable(address, milliseconds(200)) && clock.steadyNow() < deadline) {
    clock.sleepFor(milliseconds(200));
  }
  return !tcpReachable(address, milliseconds(200));
}

}  // namespace

ManagerOptions readManagerOptions() {
  // The random source ends the process itself when it fails: nothing sound could follow.
  return ManagerOptions{.folder = DataFolder::fromEnvironment(), .sessionToken = newLocalSession()};
}

Result<void> Manager::takeOverPort() {
  events.write(fmt::format("Stale/incompatible Manager listener detected on {}; current build={}",
                           listenAddress_, kVersion));
  if (auto taken = takeOverListenPort(listenAddress_, events); !taken) {
    return fail(fmt::format("Manager {} cannot replace stale listener on {}: {}", kVersion,
                            listenAddress_, taken.error().message));
  }
  if (!portReleased(listenAddress_, clock_)) {
    return fail(
        fmt::format("Manager {}: stale listener on {} did not stop", kVersion, listenAddress_));
  }
  // The old window's page holds the old session token and would be refused at every call: its
  // browser goes, so that a window of this manager opens.
  if (AppWindow* app = choice_->app()) app->endStaleBrowser();
  return {};
}

Result<Start> Manager::start(Window& window) {
  choice_.emplace(events, clock_, folder_.root, jobs.tasks(), windowSettings_);
  window.useAppWindow(choice_->app());
  // The page hands its session token to whoever serves it, and the guard's tests of the
  // caller's Host mean something only on loopback.
  if (auto local = httpserver::loopbackListenAddress(listenAddress_); !local) {
    return fail(fmt::format("Manager {}: {}", kVersion, local.error().message));
  }
  if (probeManagerPage(startURL_, milliseconds(350))) {
    window.raiseRunning(startURL_);
    return Start::alreadyRunning;
  }
  if (tcpReachable(listenAddress_, milliseconds(250))) {
    if (auto taken = takeOverPort(); !taken) return std::unexpected(taken.error());
  }

  const auto ownFolder = platform::ownProgramFolder();
  if (!ownFolder) return std::unexpected(ownFolder.error());
  if (auto started = startCore(*ownFolder, core, core.address(), clock_, window.closing());
      !started) {
    // Asked to end while it waited for the core (TERM, Ctrl-C): nothing to serve.
    if (window.closing().stop_requested()) return Start::stopped;
    log::line("core start: {}", started.error().message);
  }
  registerRoutes();
  auto server =
      httpserver::Server::listen(serverOptions(listenAddress_), choice_->watching(handler()));
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  return Start::serving;
}

Result<void> Manager::serveUntilClosed(Window& window) {
  std::jthread windowTask(
      [&] { serveUntilWindowCloses(startURL_, *server_, window, events, clock_); });
  events.write(fmt::format("Manager v{} started: {}", kVersion, startURL_));
  log::line("Corvel Manager v{}: {}", kVersion, startURL_);
  auto served = server_->serve();
  // A serving error leaves the window open: its task ends only once the window has closed.
  if (!served) window.close();
  windowTask.join();
  return served;
}

int runManager() {
  // Before any thread: it takes the signals that stand for the window's close.
  Window window;
  Manager manager(readManagerOptions());
  auto started = manager.start(window);
  if (!started) {
    // A fatal error's message goes to the standard log only.
    log::line("{}", started.error().message);
    return 1;
  }
  if (*started != Start::serving) return 0;
  if (auto served = manager.serveUntilClosed(window); !served) {
    log::line("{}", served.error().message);
    return 1;
  }
  return 0;
}

}  // namespace scanlume::manager
