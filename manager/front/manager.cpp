/*
 * Wires the desktop manager together: the constructor builds the parts over one data folder, one
 * event log and one clock, and joins them by references and callbacks. Route registration then
 * fills the router, and handler() wraps that router in the guard, the headers and the log. The
 * parts use their neighbours inside the same object, so the order of the members in the class
 * decides what is ready while building and what is still there while tearing down.
 */
#include "manager/front/manager.h"

#include <fmt/format.h>

#include <chrono>
#include <span>

#include "internal/version/version.h"
#include "manager/delivery/base_url.h"
#include "manager/front/rooms.h"
#include "manager/shell/web/tokens.h"
#include "manager/tooling/deviceconfig/device_config.h"

namespace scanlume::manager {

// The year that stands in for "no limit" is 24 * 365 = 8,760 hours. The address is passed on
// unchecked, so the port 0 that the tests give reaches the listener as it is.
httpserver::ServerOptions serverOptions(std::string address) {
  // Nothing but the header read is limited: a download through the proxy or a folder dialog
  // may keep a request open for as long as it takes.
  constexpr auto kUnlimited = std::chrono::hours(24 * 365);
  httpserver::ServerOptions options;
  options.address = std::move(address);
  // Short, because no download or dialog has begun while a header is read: a client that stalls
  // halfway through its header must not hold a connection for a year.
  options.headerTimeout = std::chrono::seconds(15);
  options.readTimeout = kUnlimited;
  options.writeTimeout = kUnlimited;
  options.idleTimeout = kUnlimited;
  options.bodyGrace = kUnlimited;
  // One page and the local connector call it, over a few connections that send their calls
  // back to back: the worker that answered one waits briefly for the next, which spares the
  // proxied calls two hand-offs between threads.
  options.keepWorkerFor = std::chrono::milliseconds(50);
  return options;
}

// Members are initialised in the order the class declares them, whatever the order of this list,
// so a new part has to be declared after the parts its constructor uses. The clock is worked out
// from the options each time because clock_ is bound near the end and cannot be used before that.
// The folder and the listen address are moved out of the options only after their last read, which
// is why startURL_ is built from listenAddress_.
Manager::Manager(ManagerOptions options)
    : events(options.folder),
      jobs(events, options.clock ? *options.clock : clock::systemClock()),
      themes(options.folder),
      page{.sessionToken = options.sessionToken, .theme = [this] { return themes.load(); }},
      guard{.sessionToken = options.sessionToken, .folder = options.folder, .events = events},
      // The core token never follows a redirect away from the core.
      http(httpclient::ClientOptions{.credentialHeaders = {std::string(kCoreTokenHeader)}}),
      core(options.folder, options.coreAddress, http),
      proxy(core, RestartWait(options.clock ? *options.clock : clock::systemClock())),
      delivery(
          {.binding = BindingFile(options.folder.root,
                                  [folder = options.folder] { return deliveryBaseURL(folder); }),
           .core = core,
           .events = events,
           .clock = options.clock ? *options.clock : clock::systemClock()}),
      packages(options.folder),
      catalogs({http, core, packages, options.clock ? *options.clock : clock::systemClock()}),
      selfUpdate(
          {.folder = options.folder,
           .core = core,
           .events = events,
           .jobs = jobs,
           .clock = options.clock ? *options.clock : clock::systemClock(),
           .deliveryBaseURL = [folder = options.folder] { return deliveryBaseURL(folder); }}),
      oneC({.folder = options.folder.root,
            .jobs = jobs,
            .core = core,
            .clock = options.clock ? *options.clock : clock::systemClock(),
            .powershell = options.powershell}),
      services(core, http, options.clock ? *options.clock : clock::systemClock(),
               options.connectorURL),
      fleetCache(options.folder.root),
      fleet{.connector =
                [this](std::string_view method, std::string_view path, const json::Value* body) {
                  // Capturing this is sound because a Manager can be neither copied nor moved, so
                  // its services stay at one address.
                  return services.connectorRequest(method, path, body);
                },
            .central =
                [this](std::string_view method, std::string_view path, const json::Value* body) {
                  return services.centralRequest(method, path, body);
                },
            .cache = fleetCache,
            .events = events,
            .clock = options.clock ? *options.clock : clock::systemClock()},
      naming{.adb = {.clock = options.clock ? *options.clock : clock::systemClock(),
                     .jobs = jobs,
                     .agentPackage = adb::kAgentPackage.value()},
             .fleet = fleet,
             .core =
                 [this](std::string_view method, std::string_view path, const json::Value* body) {
                   return services.coreRequest(method, path, body);
                 }},
      droidVnc{.services = services, .core = core, .naming = naming},
      probe{.adb = naming.adb, .catalogs = catalogs, .fleet = fleet, .vnc = droidVnc},
      wince({.helper = options.winceHelper,
             .clock = options.clock ? *options.clock : clock::systemClock(),
             .services = services,
             .core = core,
             .jobs = jobs,
             .events = events,
             .packages = packages.folder(),
             .componentPath = [this](std::string_view key) { return packages.componentPath(key); },
             .loadCatalog = [this](bool force) { return catalogs.loadCatalog(force); },
             .findFleetDevice = [this](std::string_view id) -> std::optional<json::Value> {
               // A failed lookup and a device the fleet does not have both come out as nullopt, so
               // the MK500 code cannot tell them apart through this callback.
               auto record = findFleetDevice(fleet, id);
               if (!record || !*record) return std::nullopt;
               // The first star opens the result and the second the record in it, so both have to
               // be checked beforehand.
               return json::Value(**record);
             },
             .deviceConfig = [this] { return fetchDeviceConfig(services); },
             .defaultVncPassword = options.vncPassword,
             .windowsTools = options.windowsTools,
             .powershell = options.powershell,
             .backupRoot = options.folder.root / "mk500-backups",
             .activateWindow =
                 [this](std::span<const pid_t> ids) {
                   // choice_ is empty until start() fills it, and stays empty when a test serves
                   // the routes alone; the answer is then false and no window is raised.
                   return choice_ && choice_->activateProcessWindow(ids);
                 }}),
      authorisation{.adb = naming.adb,
                    .clientPackage = adb::kClientPackage.value(),
                    .connector = fleet.connector,
                    .fleet = fleet},
      repair{.auth = authorisation,
             .core = naming.core,
             .catalogs = catalogs,
             .packages = packages,
             .downloads = {http, core, options.clock ? *options.clock : clock::systemClock()},
             .deviceServerURL = [this] { return services.connectorDeviceServerURL(); }},
      preparations({.tools = repair,
                    .probe = probe,
                    .vnc = droidVnc,
                    .apps = {.core = core,
                             .jobs = jobs,
                             .clock = options.clock ? *options.clock : clock::systemClock()}}),
      folder_(std::move(options.folder)),
      clock_(options.clock ? *options.clock : clock::systemClock()),
      listenAddress_(std::move(options.listenAddress)),
      windowSettings_(std::move(options.window)),
      startURL_(fmt::format("http://{}/?v={}", listenAddress_, kVersion)) {}

Manager::~Manager() {
  // Has to happen in the body, which runs before any member is destroyed. The job registry is
  // declared near the top and goes after most other parts, so a join left until then would let a
  // running preparation use packages or catalogs that are already gone.
  jobs.tasks().stopAndJoin();
}

// The constructor registers nothing, so this has to run before requests are served. A new room
// needs its call here, or its paths never reach the router.
void Manager::registerRoutes() {
  registerCoreRoutes(*this);
  registerPageRoutes(*this);
  registerJobRoutes(*this);
  registerShellRoutes(*this);
  registerThemeRoutes(*this);
  registerDeliveryRoutes(*this);
  registerComponentRoutes(*this);
  registerUpdateRoutes(*this);
  registerOneCRoutes(*this);
  registerDeviceToolRoutes(*this);
  registerPreparationRoutes(*this);
  registerAndroidRoutes(*this);
  registerWinceRoutes(*this);
}

httpserver::Handler Manager::handler() {
  // The outermost wrapper sees a request first and its reply last, so a request that apiGuard
  // answers itself still passes back through securityHeaders and accessLog without reaching a
  // route.
  return accessLog(events, securityHeaders(apiGuard(guard, router.handler())));
}

}  // namespace scanlume::manager
