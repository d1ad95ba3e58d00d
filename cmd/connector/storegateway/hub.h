#pragma once

// The store gateway's handles of the DataHub: the DataHub store (manager.db and queue.db) and
// the DataHub catalog (DataHub/catalog.db). The connector opens them once at start, before it
// listens, and keeps them; the price lookup, the store-gateway routes and the gateway's
// background work then read them without a lock (each store guards its own database work).

#include <filesystem>
#include <functional>
#include <memory>

#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::storegateway {

struct Hub {
  std::unique_ptr<managerstore::ManagerStore> store;
  std::unique_ptr<catalogdb::CatalogStore> catalog;
};

struct HubOptions {
  // Reads config.json; required.
  std::function<Result<runtimecfg::RuntimeConfig>()> loadConfig;
  clock::Clock* clock = nullptr;  // the machine's when null
};

// Opens the DataHub store, then the DataHub catalog of the data folder, and brings the stored
// main and second prices in line with the configured price types. Fails with
// "manager data hub: <cause>" or "manager catalog hub: <cause>", leaving nothing open; a catalog
// file that will not open gives a closed catalog that opens it again with back-off and says so
// in its status (catalogdb::CatalogOptions::retryOpen), and brings the prices in line once it
// has opened it. Price types that cannot be applied are logged and the prices stay as stored; a
// configuration that cannot be read leaves them without a word.
Result<Hub> openHub(const std::filesystem::path& dataDir, HubOptions options);

// The DataHub's status, with the catalog's figures taken from the open catalog (its counts are
// kept as it changes) rather than counted in the file, unless it is closed.
Result<managerstore::Status> hubStatus(managerstore::ManagerStore& store,
                                       catalogdb::CatalogStore* catalog);

}  // namespace scanlume::storegateway
