#pragma once

// The component catalog: the central service's (GET <server>/api/components/catalog), kept for
// 60 s, else the built-in offline catalog. Catalog servers are the central URL of the manager
// core's status and the server_url of its configuration; every failure on the way is hidden in
// the catalog returned (catalog_source "local", catalog_error), so loading never fails.
//
//   ComponentCatalog catalog = catalogs.loadCatalog(/*force=*/false);

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/sync/mutex.h"
#include "manager/components/component.h"
#include "manager/components/package_cache.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

// What loading uses: the shared client for the catalog servers, the manager core for their
// addresses, the package cache for the local state of each entry, and the clock of the cache.
struct CatalogContext {
  httpclient::Client& client;
  CoreClient& core;
  const PackageCache& packages;
  clock::Clock& clock;
};

struct CatalogServers {
  std::vector<std::string> urls;    // base URLs without a trailing "/", in order, each once
  std::vector<std::string> errors;  // "status: ..." and "config: ..."
};

class ComponentCatalogs {
 public:
  // How long a fetched catalog serves.
  static constexpr auto kCacheTime = std::chrono::seconds(60);

  explicit ComponentCatalogs(CatalogContext context) : context_(context) {}

  // A server catalog (from the cache unless `force`, or fetched), else the offline catalog
  // with the reasons in catalog_error. A stop request on `stop` ends the reading of the core's
  // configuration and the fetch under way (the job that asked is ending).
  ComponentCatalog loadCatalog(bool force, std::stop_token stop = {});
  void resetCatalogCache();

  CatalogServers catalogServers(std::stop_token stop = {});
  // One server's catalog, marked (absolute URLs, local paths and local_ok).
  Result<ComponentCatalog> fetchCatalog(const std::string& server, std::stop_token stop = {});
  // The local state of each entry, against the cached files.
  void markServerCatalog(ComponentCatalog& catalog, const std::string& server) const;

 private:
  struct Cached {
    ComponentCatalog catalog;
    std::string server;
    clock::SteadyTime storedAt;
  };

  std::optional<ComponentCatalog> cachedFor(const std::vector<std::string>& servers);

  CatalogContext context_;
  sync::Mutex mu_;
  std::optional<Cached> cached_ GUARDED_BY(mu_);
};

}  // namespace scanlume::manager
