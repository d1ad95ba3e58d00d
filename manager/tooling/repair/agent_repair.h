#pragma once

// Agent repair: a terminal the fleet knows, attached by USB, whose Agent or Client lost its
// authorisation (or whose Agent is older than 3.1) gets the current Agent and a fresh token from
// the local connector, without a full preparation. It runs inside the request and answers when
// done, with the notes collected and the Agent's last status.

#include <functional>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "manager/components/catalog.h"
#include "manager/components/package_cache.h"
#include "manager/components/verified_download.h"
#include "manager/tooling/authorisation/authorisation.h"

namespace scanlume::manager {

// What the repair uses: authorisation (with the ADB kit, the connector and the fleet), the
// manager core's configuration (adb_path), the component catalog with its cache and downloads,
// and the connector's device server URL.
struct RepairContext {
  const AuthorisationContext& auth;
  ServiceCall core;
  ComponentCatalogs& catalogs;
  const PackageCache& packages;
  DownloadContext downloads;
  std::function<Result<std::string>()> deviceServerURL;
};

// POST /api/device/agent-repair {"device_id", "hardware_id", "name"}.
httpserver::Handler agentRepairRoute(const RepairContext& repair);

}  // namespace scanlume::manager
