#pragma once

// The page's routes of the component catalog and the package cache:
//   /api/components       (any method; ?force=1 skips the catalog cache): 200 with the catalog
//   /api/components/sync  (POST {"keys": [...]}, none meaning all): brings the cached files up
//                         to date with the catalog and hands the APK paths to the manager core.

#include "internal/clock/clock.h"
#include "internal/httpserver/http.h"
#include "manager/components/catalog.h"
#include "manager/components/package_cache.h"
#include "manager/components/verified_download.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

httpserver::Handler componentsRoute(ComponentCatalogs& catalogs);

struct ComponentSyncContext {
  ComponentCatalogs& catalogs;
  const PackageCache& packages;
  CoreClient& core;
  DownloadContext downloads;
};

httpserver::Handler componentsSyncRoute(ComponentSyncContext context);

}  // namespace scanlume::manager
