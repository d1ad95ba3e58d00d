// What each group of the core is given, and the registration of every route: each group sees
// only its context, built here from what the core owns.
#include "cmd/manager-core/android/routes.h"
#include "cmd/manager-core/datahub/routes.h"
#include "cmd/manager-core/front/core.h"
#include "cmd/manager-core/source/source_routes.h"

namespace scanlume::managercore {

// The pointers lead to members of this Core, so the context is valid only while the Core stays
// alive and in place.
AndroidContext Core::androidContext() {
  return {.dataDir = options_.dataDir,
          .clock = options_.clock,
          .config = &config_,
          .options = options_.android,
          .toolsInstallation = &toolsInstallation_};
}

// Const, unlike the other builders here. registerRoutes hands this context to no route group.
RelayContext Core::relayContext() const {
  return {.dataDir = options_.dataDir,
          .clock = options_.clock,
          .config = &config_,
          .dataHub = &dataHub_,
          .builtins = &relayBuiltins_,
          .options = options_.relayJobs};
}

// The callback captures this and runs Core::restartConnector when a route calls it, not while the
// context is built.
SourceContext Core::sourceContext() {
  return {.dataDir = options_.dataDir,
          .clock = options_.clock,
          .config = &config_,
          .outbound = &outbound_,
          .oneCBootstrapLimit = options_.oneCBootstrapLimit,
          .restartConnector = [this] { restartConnector(); }};
}

SettingsContext Core::settingsContext() {
  return {.dataDir = options_.dataDir,
          .config = &config_,
          .outbound = &outbound_,
          .connectorURL = options_.connectorURL,
          .restartConnector = [this] { restartConnector(); }};
}

// Carries a whole AndroidContext as well. It takes the address of dataHub_, not what that holds at
// this moment: CoreTest opens the DataHub only after the routes are registered.
StatusContext Core::statusContext() {
  return {.dataDir = options_.dataDir,
          .clock = options_.clock,
          .config = &config_,
          .connectorURL = options_.connectorURL,
          .relayURL = options_.relayURL,
          .connectorStatusLimit = options_.connectorStatusLimit,
          .relayStatusLimit = options_.relayStatusLimit,
          .android = androidContext(),
          .dataHub = &dataHub_};
}

// CoreTest calls this before it asks for the handler. Each call below builds its context afresh,
// yet the groups share state, since the contexts point to the same members: both androidContext()
// results lead to one toolsInstallation_.
void Core::registerRoutes() {
  registerStatusRoutes(router_, statusContext());
  registerConfigRoutes(router_, settingsContext());
  registerTerminalSettingsRoutes(router_, settingsContext());
  registerDataHubRoutes(router_, dataHub_);
  registerBackupRoutes(router_, dataHub_, options_.observeBackupRuns);
  registerSourceRoutes(router_, sourceContext());
  registerExtensionRoutes(router_, settingsContext());
  registerADBRoutes(router_, androidContext());
  registerPackageRoutes(router_, androidContext());
}

}  // namespace scanlume::managercore
