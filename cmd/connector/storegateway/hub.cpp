#include "cmd/connector/storegateway/hub.h"

#include "internal/log/log.h"
#include "internal/runtimecfg/store.h"

namespace scanlume::storegateway {

Result<Hub> openHub(const std::filesystem::path& dataDir, HubOptions options) {
  clock::Clock& clock = options.clock ? *options.clock : clock::systemClock();
  Hub hub;
  auto store = managerstore::OpenManagerStore(dataDir.string(), clock);
  if (!store) return fail(store.error().wrap("manager data hub"));
  hub.store = std::move(*store);

  catalogdb::CatalogOptions catalogOptions;
  catalogOptions.clock = &clock;
  // A catalog that cannot be opened now (a slow disk at start) is opened again later, rather
  // than leaving the price lookups failing until the next restart.
  catalogOptions.retryOpen = true;
  auto catalog =
      catalogdb::OpenCatalog(managerstore::CatalogDBPath(dataDir.string()), catalogOptions);
  if (!catalog) {
    (void)hub.store->Close();
    return fail(catalog.error().wrap("manager catalog hub"));
  }
  hub.catalog = std::move(*catalog);

  auto config =
      options.loadConfig ? options.loadConfig() : runtimecfg::ConfigStore(dataDir, clock).load();
  if (config) {
    if (auto applied =
            hub.catalog->ApplyPriceTypes(config->price_type_1_id, config->price_type_2_id);
        !applied) {
      log::line("store_gateway price_slots startup_error={}", log::q(applied.error().message));
    }
  }
  return hub;
}

}  // namespace scanlume::storegateway
