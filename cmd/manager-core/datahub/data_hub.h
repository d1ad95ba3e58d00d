#pragma once

// The DataHub in the manager core: opened at start-up before requests are served (the
// configured legacy source recorded on the way), read by the status, the DataHub's routes, the
// backup task and the relay's order commands. When it does not open (a full or read-only disk),
// the core runs without it and opens it again every 5 s until it does.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/manager-core/shared/config_access.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/json/value.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

// The core's one DataHub handle. It is closed only once nothing uses it (after everything that
// reads it has ended), and opened before requests are served or, when that failed, later while
// they are: it then appears once and is never replaced, so the groups share it without a lock.
class DataHub {
 public:
  // Opens the DataHub of the data folder; a source already recorded, or disconnected by the
  // administrator, stays as it is, else the configured legacy source is recorded. Not while it
  // is open.
  Result<void> open(const std::filesystem::path& dataDir, clock::Clock& clock,
                    const ConfigAccess& config);
  // Closes the DataHub, when it is open, and forgets it.
  void close();

  // The open DataHub, or nullptr.
  managerstore::ManagerStore* store() const { return open_.load(std::memory_order_acquire); }

 private:
  std::unique_ptr<managerstore::ManagerStore> store_;
  std::atomic<managerstore::ManagerStore*> open_{nullptr};
};

// The open DataHub, or nullptr after answering 503 "data_hub_unavailable".
managerstore::ManagerStore* openDataHubOr503(const DataHub& hub, httpserver::ResponseWriter& w);

// A provider name: 1 to 64 bytes once trimmed, a letter or digit (any script) first, then
// letters, digits, dots, underscores, blanks and hyphens.
bool validSourceName(std::string_view name);
// One of the adapter names and aliases the DataHub knows (trimmed, any letter case).
bool validAdapter(std::string_view adapter);

// The source the store's configuration names, for a DataHub that has none recorded yet.
std::string legacyProvider(const runtimecfg::RuntimeConfig& config);
std::string legacyAdapter(const runtimecfg::RuntimeConfig& config);

// The DataHub's status record, or {"available": false, "error": text} when it is not open or
// cannot be read.
json::Value dataHubStatus(const DataHub& hub);

// "http://127.0.0.1:8096", then the connector's port on every IPv4 address of this computer's
// interfaces that are up: where the store's 1C system reaches the store gateway. The port is
// the connector's listener's (8096 unless moved).
std::vector<std::string> connectorURLs();

}  // namespace scanlume::managercore
