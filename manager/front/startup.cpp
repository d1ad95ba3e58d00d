#include "manager/front/startup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/httpserver/listen_address.h"
#include "internal/log/log.h"
#include "internal/platform/known_folders.h"
#include "internal/version/version.h"
#include "manager/front/manager.h"
#include "manager/shell/startup/core_start.h"
#include "manager/shell/startup/probes.h"
#include "manager/shell/startup/takeover.h"
#include "manager/shell/startup/window.h"
#include "manager/shell/startup/window_choice.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager {

namespace {

using std::chrono::milliseconds;

// Ends the process without unwinding, so that nothing of the program is destroyed under a job
// task that still runs.
[[noreturn]] void endProcess(int status) {
  std::_Exit(status);
}

// A fatal error: its message goes to the standard log only, and the process ends at once.
[[noreturn]] void fatal(std::string_view message) {
  log::line("{}", message);
  endProcess(1);
}

// Waits up to 8 s for a stopped listener to let go of the port; whether it did.
bool portReleased(const std::string& address, clock::Clock& clock) {
  const auto deadline = clock.steadyNow() + std::chrono::seconds(8);
  while (tcpReachable(address, milliseconds(200)) && clock.steadyNow() < deadline) {
    clock.sleepFor(milliseconds(200));
  }
  return !tcpReachable(address, milliseconds(200));
}

}  // namespace

void runManager() {
  clock::Clock& clock = clock::systemClock();
  // Before any thread: it takes the signals that stand for the window's close.
  Window window;
  // Made once the manager's event log exists; the MK500 routes raise windows through it.
  std::optional<WindowChoice> choice;
  // The random source ends the process itself when it fails: nothing sound could follow. The
  // token is made first so that the one event log of the manager serves the start-up too.
  Manager manager({.folder = DataFolder::fromEnvironment(),
                   .sessionToken = newLocalSession(),
                   .clock = &clock,
                   .activateWindow = [&choice](std::span<const pid_t> processes) {
                     return choice && choice->activateProcessWindow(processes);
                   }});
  EventLog& events = manager.events;
  choice.emplace(events, clock, manager.folder().root);
  window.useAppWindow(choice->app());
  const std::string address = kListenAddress.value();
  // The page hands its session token to whoever serves it, and the guard's tests of the
  // caller's Host mean something only on loopback.
  if (auto local = httpserver::loopbackListenAddress(address); !local) {
    fatal(fmt::format("Manager {}: {}", kVersion, local.error().message));
  }
  const std::string startURL = fmt::format("http://{}/?v={}", address, kVersion);

  if (probeManagerPage(startURL, milliseconds(350))) {
    window.raiseRunning(startURL);
    endProcess(0);
  }
  if (tcpReachable(address, milliseconds(250))) {
    events.write(fmt::format("Stale/incompatible Manager listener detected on {}; current build={}",
                             address, kVersion));
    if (auto taken = takeOverListenPort(address, events); !taken) {
      fatal(fmt::format("Manager {} cannot replace stale listener on {}: {}", kVersion, address,
                        taken.error().message));
    }
    if (!portReleased(address, clock)) {
      fatal(fmt::format("Manager {}: stale listener on {} did not stop", kVersion, address));
    }
    // The old window's page holds the old session token and would be refused at every call:
    // its browser goes, so that a window of this manager opens.
    if (AppWindow* app = choice->app()) app->endStaleBrowser();
  }

  const auto ownFolder = platform::ownProgramFolder();
  if (!ownFolder) fatal(ownFolder.error().message);
  if (auto core = startCore(*ownFolder, manager.core, kCoreAddress.value(), clock); !core) {
    log::line("core start: {}", core.error().message);
  }
  manager.start();
  auto server =
      httpserver::Server::listen(serverOptions(address), choice->watching(manager.handler()));
  if (!server) fatal(server.error().message);

  std::thread windowTask(
      [&] { serveUntilWindowCloses(startURL, **server, window, events, clock); });
  events.write(fmt::format("Manager v{} started: {}", kVersion, startURL));
  log::line("Corvel Manager v{}: {}", kVersion, startURL);
  auto served = (*server)->serve();
  // A serving error leaves the window open: its task ends only once the window has closed.
  if (!served) window.close();
  windowTask.join();
  manager.beforeProcessEnd();
  if (!served) fatal(served.error().message);
  endProcess(0);
}

}  // namespace scanlume::manager
