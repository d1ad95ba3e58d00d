/*
 * Builds the manager's parts, fills its one router with the route groups and wraps that router for
 * the server. start() does the registering and runManager calls it before handler().
 */
#include "manager/shell/front/manager.h"

#include <chrono>

#include "manager/delivery/base_url.h"
#include "manager/shell/front/rooms.h"

namespace scanlume::manager {

httpserver::ServerOptions serverOptions(std::string address) {
  // Nothing but the header read is limited: a download through the proxy or a folder dialog
  // may keep a request open for as long as it takes.
  constexpr auto kUnlimited = std::chrono::hours(24 * 365);
  httpserver::ServerOptions options;
  options.address = std::move(address);
  options.headerTimeout = std::chrono::seconds(15);
  // A year (24 * 365 = 8760 hours) stands in for no limit.
  options.readTimeout = kUnlimited;
  options.writeTimeout = kUnlimited;
  options.idleTimeout = kUnlimited;
  options.bodyGrace = kUnlimited;
  return options;
}

// The folder is copied into the earlier users and moved only into folder_, so folder_ has to be
// declared after them: members are initialised in declaration order. The theme callback holds
// this, so the Manager must stay at its address while the page can call it.
Manager::Manager(ManagerOptions options)
    : events(options.folder),
      jobs(events, options.clock ? *options.clock : clock::systemClock()),
      themes(options.folder),
      page{.sessionToken = options.sessionToken, .theme = [this] { return themes.load(); }},
      guard{.sessionToken = options.sessionToken, .folder = options.folder, .events = events},
      core(options.folder, options.coreAddress, http),
      proxy(core),
      delivery(
          {.binding = BindingFile(options.folder.root,
                                  [folder = options.folder] { return deliveryBaseURL(folder); }),
           .core = core,
           .events = events,
           .clock = options.clock ? *options.clock : clock::systemClock()}),
      folder_(std::move(options.folder)),
      clock_(options.clock ? *options.clock : clock::systemClock()) {}

void Manager::start() {
  registerCoreRoutes(*this);
  registerPageRoutes(*this);
  registerJobRoutes(*this);
  registerShellRoutes(*this);
  registerThemeRoutes(*this);
  registerDeliveryRoutes(*this);
  registerPendingRoutes(*this);
}

// The outermost wrapper gets the request first: accessLog, securityHeaders, apiGuard, then the
// router.
httpserver::Handler Manager::handler() {
  return accessLog(events, securityHeaders(apiGuard(guard, router.handler())));
}

}  // namespace scanlume::manager
