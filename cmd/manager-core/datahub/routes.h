#pragma once

// The DataHub's routes in the core: its status and source, the store gateway's pairing, and the
// backups. Each answers 503 "data_hub_unavailable" while the DataHub is not open.
//
//   registerDataHubRoutes(router, dataHub);
//   registerBackupRoutes(router, dataHub, observer);  // observer: empty, or a test's

#include <functional>
#include <string>
#include <string_view>

#include "cmd/manager-core/datahub/data_hub.h"
#include "internal/httpserver/router.h"

namespace scanlume::managercore {

// /api/data-hub/status, /api/source/provider, /api/source/fields, /api/store-gateway/pairing,
// /api/store-gateway/clients/revoke. The DataHub must outlive the router.
void registerDataHubRoutes(httpserver::Router& router, const DataHub& dataHub);

// Told by a backup on request of two moments, for tests that hold a run there: "waiting" (with
// no folder) when the run has to wait for another one's turn, and "made" with the backup's
// folder before it is verified.
using BackupRunObserver = std::function<void(std::string_view step, const std::string& folder)>;

// /api/settings/backup, /api/settings/backup/run. The DataHub must outlive the router; the
// observer may be empty.
void registerBackupRoutes(httpserver::Router& router, const DataHub& dataHub,
                          BackupRunObserver observer);

}  // namespace scanlume::managercore
