#pragma once

// The desktop manager: one object that owns every part of the program, built by its start-up
// and passed to each room's route registration. Nothing of it lives in process-wide variables,
// so a test builds a manager of its own over its own data folder and fake core.
//
//   Window window;                          // before any thread: it takes the stop signals
//   Manager manager(readManagerOptions());
//   if (manager.start(window) == Start::serving) manager.serveUntilClosed(window);
//   // ~Manager stops and joins every background task, then the parts go
//
// A test registers the routes alone and serves them itself:
//
//   manager.registerRoutes();              // every route (rooms.h)
//   auto server = httpserver::Server::listen(serverOptions(address), manager.handler());
//
// A room adds what it owns as members here (commented with the room's name) and hands it to its
// routes in its registration. The manager must outlive the server that serves its handler.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "internal/clock/clock.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/settings/listeners.h"
#include "manager/components/catalog.h"
#include "manager/components/package_cache.h"
#include "manager/delivery/pairing.h"
#include "manager/onec/installer.h"
#include "manager/selfupdate/self_update.h"
#include "manager/shell/clients/clients.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/core/reverse_proxy.h"
#include "manager/shell/data/data_folder.h"
#include "manager/shell/data/event_log.h"
#include "manager/shell/data/jobs.h"
#include "manager/shell/startup/window.h"
#include "manager/shell/startup/window_choice.h"
#include "manager/shell/theme/theme.h"
#include "manager/shell/web/page.h"
#include "manager/shell/web/wrappers.h"
#include "manager/tooling/authorisation/authorisation.h"
#include "manager/tooling/fleet/fleet.h"
#include "manager/tooling/naming/naming.h"
#include "manager/tooling/preparation/preparation.h"
#include "manager/tooling/probe/probe_device.h"
#include "manager/tooling/repair/agent_repair.h"
#include "manager/tooling/vnc/droidvnc_files.h"
#include "manager/tooling/vnc/droidvnc_setup.h"
#include "manager/tooling/wince/wince_routes.h"
#include "manager/windowstools/windows_tools.h"

namespace scanlume::manager {

// Where the desktop manager listens; tests move it to a free loopback port.
inline constexpr const settings::Setting& kListenAddress = settings::kManagerListen;

// The listener: plain HTTP/1.1, 15 s to read a request's header and no other time-outs.
httpserver::ServerOptions serverOptions(std::string address);

struct ManagerOptions {
  DataFolder folder;
  // The page's session token of this process (newLocalSession).
  std::string sessionToken;
  // Where the page is served: a loopback "host:port".
  std::string listenAddress = kListenAddress.value();
  // The manager core's "host:port", and where the local connector's loopback routes answer.
  std::string coreAddress = kCoreAddress.value();
  std::string connectorURL = kConnectorURL.value();
  // Time stamps of the job lines; the machine's when null.
  clock::Clock* clock = nullptr;
  // What shows the page: the window mode, the browser and the error notifier.
  WindowSettings window{};
  // The Windows tool folder, and the PowerShell program in it that the 1C installer and the
  // WMDC installation start.
  std::filesystem::path windowsTools = kWindowsTools.value();
  std::string powershell = powerShellProgram(windowsTools).string();
  // The remote-screen PIN an MK500 gets when the store's configuration names none.
  std::string vncPassword = kDefaultVncPassword.value();
  // The Windows CE helper beside the manager's own program.
  std::filesystem::path winceHelper = winceHelperPath();
};

// The options of this process: the data folder and the settings, read once here.
ManagerOptions readManagerOptions();

// What the start-up came to.
enum class Start {
  serving,         // the listener is open
  alreadyRunning,  // a manager of this version serves the page; its window has been raised
  stopped,         // the process was asked to end before it served
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  // Stops and joins every background task first, while everything they use is still there.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The start-up, in its order: the window choice, the takeover of the port from a stale
  // manager, the manager core's start, the routes and the listener. Fails when it cannot go on
  // (a foreign or stuck listener, an address off loopback, no own folder).
  Result<Start> start(Window& window);
  // Serves until the window closes, then shuts the server down; the serving error, if any (the
  // window is closed then).
  Result<void> serveUntilClosed(Window& window);

  // Registers every route of the route table.
  void registerRoutes();

  // What the server calls for every request: accessLog -> securityHeaders -> apiGuard -> the
  // route table.
  [[nodiscard]] httpserver::Handler handler();

  const DataFolder& folder() const { return folder_; }
  clock::Clock& clock() const { return clock_; }

  // The record the administrator reads, shared by every room.
  EventLog events;
  httpserver::Router router;
  // Jobs: the background jobs the page polls.
  JobRegistry jobs;
  // Page: the saved theme, written into every served page.
  ThemeStore themes;
  // Page: what the page route writes into the page.
  PageContext page;
  // Guard: the session token and where the core token is read.
  GuardContext guard;
  // Core: the shared client of the manager's own calls (60 s each, safe for concurrent use).
  httpclient::Client http;
  // Core: the manager's JSON calls to the manager core.
  CoreClient core;
  // Core: the page's other /api/ calls, passed to the manager core.
  ReverseProxy proxy;
  // Delivery: the pairing with the cloud delivery service.
  DeliveryPairing delivery;
  // Components: the package cache and the component catalog (60 s cache).
  PackageCache packages;
  ComponentCatalogs catalogs;
  // Self-update: the offer and the one background update at a time.
  SelfUpdate selfUpdate;
  // 1C: the integration install, one job at a time.
  onec::OneCInstaller oneC;
  // Terminal tools: the calls to the local connector and the central service.
  ServiceClients services;
  // Fleet: the last central fleet, and what the fleet routes and lookups use.
  FleetCache fleetCache;
  FleetContext fleet;
  // Naming: what /api/device/name uses.
  NamingContext naming;
  // Android: DroidVNC-NG's set-up on a terminal, and what the device probe uses.
  DroidVncContext droidVnc;
  ProbeContext probe;
  // MK500: the Windows CE terminal's routes and the deployment job.
  WinceTools wince;
  // Preparation: the apps' credentials from the connector, Agent repair and the preparation
  // jobs (declared last: their tasks are waited for before anything they use goes).
  AuthorisationContext authorisation;
  RepairContext repair;
  Preparations preparations;

 private:
  // Clears the port of a stale manager; fails when that cannot be done.
  Result<void> takeOverPort();

  DataFolder folder_;
  clock::Clock& clock_;
  const std::string listenAddress_;
  const WindowSettings windowSettings_;
  const std::string startURL_;
  // The window's display and browser, chosen by start(); the MK500 routes raise windows
  // through it.
  std::optional<WindowChoice> choice_;
  // The listener, opened by start(); it goes first, while what its handler uses is there.
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace scanlume::manager
