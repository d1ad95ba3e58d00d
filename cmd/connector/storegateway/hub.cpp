#include "cmd/connector/storegateway/hub.h"

#include "internal/log/log.h"

namespace scanlume::storegateway {
namespace {

using LoadConfig = std::function<Result<runtimecfg::RuntimeConfig>()>;

void applyConfiguredPriceTypes(catalogdb::CatalogStore& catalog, const LoadConfig& loadConfig) {
  auto config = loadConfig();
  if (!config) return;
  if (auto applied = catalog.ApplyPriceTypes(config->price_type_1_id, config->price_type_2_id);
      !applied) {
    log::line("store_gateway price_slots startup_error={}", log::q(applied.error().message));
  }
}

}  // namespace

Result<Hub> openHub(const std::filesystem::path& dataDir, HubOptions options) {
  clock::Clock& clock = options.clock ? *options.clock : clock::systemClock();
  const LoadConfig loadConfig = std::move(options.loadConfig);
  Hub hub;
  auto store = managerstore::OpenManagerStore(dataDir.string(), clock);
  if (!store) return fail(store.error().wrap("manager data hub"));
  hub.store = std::move(*store);

  catalogdb::CatalogOptions catalogOptions;
  catalogOptions.clock = &clock;
  // A catalog that cannot be opened now (a slow disk at start) is opened again later, rather
  // than leaving the price lookups failing until the next restart.
  catalogOptions.retryOpen = true;
  // The prices a closed catalog could not take at the start are brought in line once it opens.
  catalogOptions.onOpened = [loadConfig](catalogdb::CatalogStore& catalog) {
    applyConfiguredPriceTypes(catalog, loadConfig);
  };
  auto catalog =
      catalogdb::OpenCatalog(managerstore::CatalogDBPath(dataDir.string()), catalogOptions);
  if (!catalog) {
    (void)hub.store->Close();
    return fail(catalog.error().wrap("manager catalog hub"));
  }
  hub.catalog = std::move(*catalog);

  applyConfiguredPriceTypes(*hub.catalog, loadConfig);
  return hub;
}

Result<managerstore::Status> hubStatus(managerstore::ManagerStore& store,
                                       catalogdb::CatalogStore* catalog) {
  std::optional<managerstore::CatalogStats> stats;
  if (catalog != nullptr) {
    if (std::optional<catalogdb::RowCounts> counts = catalog->Counts()) {
      const catalogdb::Status status = catalog->Status();
      stats = managerstore::CatalogStats{.ready = status.Ready,
                                         .productCount = counts->products,
                                         .barcodeCount = counts->barcodes,
                                         .variantCount = counts->variants,
                                         .stockCount = counts->stocks,
                                         .priceCount = counts->prices,
                                         .packageCount = counts->packages,
                                         .imageCount = counts->images,
                                         .attributeCount = counts->attributes,
                                         .snapshotRevision = status.SnapshotRevision,
                                         .currentRevision = status.CurrentRevision,
                                         .source = status.Source,
                                         .configuration = status.Configuration,
                                         .lastFullSyncAt = status.LastFullSyncAt,
                                         .lastDeltaSyncAt = status.LastDeltaSyncAt,
                                         .lastSuccessfulSyncAt = status.LastSuccessfulSyncAt,
                                         .lastError = status.LastError};
    }
  }
  return store.Status(std::move(stats));
}

}  // namespace scanlume::storegateway
