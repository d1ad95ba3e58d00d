#pragma once

// The DataHub's routes in the core: its status and source, the store gateway's pairing, and the
// backups. Each answers 503 "data_hub_unavailable" while the DataHub is not open.
//
//   registerDataHubRoutes(router, dataHub);
//   registerBackupRoutes(router, dataHub);

#include "cmd/manager-core/datahub/data_hub.h"
#include "internal/httpserver/router.h"

namespace scanlume::managercore {

// /api/data-hub/status, /api/source/provider, /api/source/fields, /api/store-gateway/pairing,
// /api/store-gateway/clients/revoke. The DataHub must outlive the router.
void registerDataHubRoutes(httpserver::Router& router, const DataHub& dataHub);
// /api/settings/backup, /api/settings/backup/run. The DataHub must outlive the router.
void registerBackupRoutes(httpserver::Router& router, const DataHub& dataHub);

}  // namespace scanlume::managercore
