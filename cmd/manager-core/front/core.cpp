/*
 * Builds the core, runs its background tasks and opens or closes the DataHub under them. When
 * start() opens the hub, the backup thread begins at once; otherwise a second thread keeps trying
 * and begins the backups itself after it succeeds. The relay and the backups work on the hub, so
 * the destructor ends every task before closing it.
 */
#include "cmd/manager-core/front/core.h"

#include <chrono>

#include "cmd/manager-core/datahub/backup_scheduler.h"
#include "cmd/manager-core/front/guard.h"
#include "internal/clock/poll.h"
#include "internal/log/log.h"
#include "internal/platform/processes.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/text/text.h"

namespace scanlume::managercore {

namespace {

namespace fs = std::filesystem;

// Compares names only: the disk is not read and links are not followed. The root "/" is left as it
// is.
fs::path normalFolder(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  // "/data/" and "/data" name one folder.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// The connector of this installation: the process whose data folder (its
// SCANLUME_CONNECTOR_DATA, else the default folder) is ours. Other installations on the same
// computer keep their connectors.
void endConnectorOf(const fs::path& dataDir) {
  const fs::path ours = normalFolder(dataDir);
  platform::endProcesses(
      "scanlume-connector", "SCANLUME_CONNECTOR_DATA", [&](std::optional<std::string_view> value) {
        // A variable that is unset or blank means the default folder.
        const std::string_view set = value ? text::trim(*value) : "";
        const fs::path theirs = set.empty() ? runtimecfg::DefaultDataDir() : fs::path(set);
        return normalFolder(theirs) == ours;
      });
}

}  // namespace

// relayContext() runs while the core is still being built, so it may use only members declared
// before relay_.
Core::Core(CoreOptions options)
    : options_(std::move(options)),
      outbound_(httpclient::ClientOptions{.timeout = std::chrono::seconds(20)}),
      config_(options_.dataDir, outbound_, options_.connectorURL, *options_.clock),
      relay_(relayContext()) {
  if (!options_.restartConnector) {
    options_.restartConnector = [dataDir = options_.dataDir] { endConnectorOf(dataDir); };
  }
  registerExtensionTypes(fileTypes_);
}

Core::~Core() {
  // The reopening thread goes first because it may still assign backups_; once it is joined, the
  // check below sees the final value.
  if (reopen_.joinable()) {
    reopen_.request_stop();
    reopen_.join();
  }
  if (backups_.joinable()) {
    backups_.request_stop();
    backups_.join();
  }
  relay_.stop();
  dataHub_.close();
}

void Core::start() {
  const auto opened = openDataHub();
  if (!opened) {
    log::line("manager_data_hub startup_error={}", log::q(opened.error().message));
  }
  relay_.start();
  if (opened) {
    startBackups();
  } else {
    // A start on a full or read-only disk must not leave the store without its DataHub (and
    // its backups) until someone restarts the service.
    reopen_ = std::jthread([this](std::stop_token stop) { reopenDataHub(std::move(stop)); });
  }
  registerRoutes();
}

void Core::startBackups() {
  // The thread keeps this pointer, so the hub must be open now and stay open until backups_ is
  // joined.
  managerstore::ManagerStore* hub = dataHub_.store();
  backups_ = std::jthread(
      [hub, &clock = clock()](std::stop_token stop) { backupScheduler(hub, clock, stop); });
}

void Core::reopenDataHub(std::stop_token stop) {
  if (!clock::retryEvery(clock(), kReopenDataHubEvery, stop, [this] { return openDataHub(); },
                         [](const std::string& cause) {
                           log::line("manager_data_hub reopen_error={}", log::q(cause));
                         })) {
    return;
  }
  log::line("manager_data_hub reopened");
  // Runs on the reopening thread. start() leaves backups_ alone in this case, so the two never
  // assign it together.
  startBackups();
}

httpserver::Handler Core::handler(std::string sessionToken) {
  return requireLocalSession(std::move(sessionToken), router_.handler());
}

Result<void> Core::openDataHub() {
  return dataHub_.open(options_.dataDir, clock(), config_);
}

void Core::closeDataHub() {
  dataHub_.close();
}

}  // namespace scanlume::managercore
