#pragma once

// The store gateway's handles of the DataHub: the DataHub store (manager.db and queue.db) and
// the DataHub catalog (DataHub/catalog.db). The connector opens them at start, before it
// listens, and keeps them; the price lookup, the store-gateway routes and the gateway's
// background work then read them without a lock (each store guards its own database work).
// A DataHub that does not open at start (a full or read-only disk) is opened again later
// (HubReopen): its handles then appear once, and are never replaced. Meanwhile a whole catalog
// in its folder serves the price lookups read only (servedReadOnly), and the hub says why the
// DataHub cannot be used.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/config.h"
#include "internal/sync/mutex.h"

namespace scanlume::storegateway {

// The DataHub's handles, owned.
class Hub {
 public:
  Hub() = default;
  Hub(std::unique_ptr<managerstore::ManagerStore> store,
      std::unique_ptr<catalogdb::CatalogStore> catalog);
  // For the start, before anything reads either hub.
  Hub(Hub&& other) noexcept;
  Hub& operator=(Hub&& other) noexcept;

  // Null while the DataHub is not open.
  managerstore::ManagerStore* store() const { return store_.load(std::memory_order_acquire); }
  catalogdb::CatalogStore* catalog() const { return catalog_.load(std::memory_order_acquire); }

  // Takes the handles of `opened` while this hub has none, for readers on other threads; the
  // read-only catalog, if any, is closed then.
  void adopt(Hub&& opened);

  // While the DataHub is not open (it failed with `cause`): the catalog of the data folder's
  // DataHub opened for reading only, when it is whole and can be read there (a disk that
  // refuses writes still lets it be read), so that the price lookups answer from it rather
  // than from a source the store may never have set up. For the start, before the routes run.
  void serveReadOnly(const std::filesystem::path& dataDir, const Error& cause);
  // The catalog the price lookups read: the open DataHub's, else the read-only one; null when
  // there is neither.
  catalogdb::CatalogStore* lookupCatalog() const;
  // Why the DataHub cannot be used, "" once it is open (or before its start).
  std::string unavailable() const;

 private:
  std::unique_ptr<managerstore::ManagerStore> ownedStore_;
  std::unique_ptr<catalogdb::CatalogStore> ownedCatalog_;
  std::atomic<managerstore::ManagerStore*> store_{nullptr};
  std::atomic<catalogdb::CatalogStore*> catalog_{nullptr};
  // Owned for the hub's life: a lookup may still hold it when the DataHub opens.
  std::unique_ptr<catalogdb::CatalogStore> readOnlyCatalog_;
  std::atomic<catalogdb::CatalogStore*> readOnly_{nullptr};
  mutable sync::Mutex whyMu_;
  std::string unavailable_ GUARDED_BY(whyMu_);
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

// Opens the DataHub into a hub that did not open at start, on a thread of its own: an attempt
// every 5 s on the clock until one succeeds or the reopen is stopped; `opened` runs on that
// thread once the hub holds the handles (what the start does with an open DataHub).
class HubReopen {
 public:
  static constexpr std::chrono::seconds kEvery{5};

  HubReopen(Hub& hub, std::filesystem::path dataDir, HubOptions options,
            std::function<void()> opened);
  ~HubReopen();  // stops
  HubReopen(const HubReopen&) = delete;
  HubReopen& operator=(const HubReopen&) = delete;

  void start();
  void stop();

 private:
  void run(std::stop_token stop);

  Hub& hub_;
  const std::filesystem::path dataDir_;
  HubOptions options_;
  std::function<void()> opened_;
  sync::Mutex threadMu_;
  std::jthread thread_ GUARDED_BY(threadMu_);
};

// The DataHub's status, with the catalog's figures taken from the open catalog (its counts are
// kept as it changes) rather than counted in the file, unless it is closed.
Result<managerstore::Status> hubStatus(managerstore::ManagerStore& store,
                                       catalogdb::CatalogStore* catalog);

}  // namespace scanlume::storegateway
