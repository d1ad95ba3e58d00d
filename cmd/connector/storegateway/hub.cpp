#include "cmd/connector/storegateway/hub.h"

#include "internal/catalogdb/live_file.h"
#include "internal/clock/poll.h"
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

Hub::Hub(std::unique_ptr<managerstore::ManagerStore> store,
         std::unique_ptr<catalogdb::CatalogStore> catalog)
    : ownedStore_(std::move(store)),
      ownedCatalog_(std::move(catalog)),
      store_(ownedStore_.get()),
      catalog_(ownedCatalog_.get()) {}

Hub::Hub(Hub&& other) noexcept {
  adopt(std::move(other));
}

Hub& Hub::operator=(Hub&& other) noexcept {
  adopt(std::move(other));
  return *this;
}

void Hub::adopt(Hub&& opened) {
  // Published once: readers hold the handles without a lock, so open ones are never replaced.
  if (ownedStore_ || ownedCatalog_) return;
  ownedStore_ = std::move(opened.ownedStore_);
  ownedCatalog_ = std::move(opened.ownedCatalog_);
  opened.store_.store(nullptr);
  opened.catalog_.store(nullptr);
  // The catalog first: whoever finds the store open finds the catalog open too.
  catalog_.store(ownedCatalog_.get(), std::memory_order_release);
  store_.store(ownedStore_.get(), std::memory_order_release);
  if (!ownedStore_) return;
  {
    sync::Lock lock(whyMu_);
    unavailable_.clear();
  }
  // Lookups now read the DataHub's own catalog; one still on the read-only one finds it closed.
  if (catalogdb::CatalogStore* readOnly = readOnly_.exchange(nullptr)) (void)readOnly->Close();
}

void Hub::serveReadOnly(const std::filesystem::path& dataDir, const Error& cause) {
  if (store()) return;
  const std::string path = managerstore::CatalogDBPath(dataDir.string());
  std::string why = cause.message;
  // Only a whole catalog: one that is damaged, or was never filled, would answer every scan
  // with a miss. Without a shared map its descriptors are the library's own, so closing it
  // never drops the locks of the DataHub's catalog on the same file.
  auto opened = catalogdb::usableCatalog(path)
                    ? catalogdb::OpenCatalog(
                          path, {.role = catalogdb::OpenerRole::reader, .sharedMap = false})
                    : fail("no whole catalog can be read there");
  if (opened) {
    readOnlyCatalog_ = std::move(*opened);
    readOnly_.store(readOnlyCatalog_.get(), std::memory_order_release);
    log::line("store_gateway read_only_catalog path={}", log::q(path));
  } else {
    why += "; catalog " + path + ": " + opened.error().message;
  }
  sync::Lock lock(whyMu_);
  unavailable_ = std::move(why);
}

catalogdb::CatalogStore* Hub::lookupCatalog() const {
  if (catalogdb::CatalogStore* open = catalog()) return open;
  return readOnly_.load(std::memory_order_acquire);
}

std::string Hub::unavailable() const {
  sync::Lock lock(whyMu_);
  return unavailable_;
}

Result<Hub> openHub(const std::filesystem::path& dataDir, HubOptions options) {
  clock::Clock& clock = options.clock ? *options.clock : clock::systemClock();
  const LoadConfig loadConfig = std::move(options.loadConfig);
  auto store = managerstore::OpenManagerStore(dataDir.string(), clock);
  if (!store) return fail(store.error().wrap("manager data hub"));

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
    (void)(*store)->Close();
    return fail(catalog.error().wrap("manager catalog hub"));
  }
  applyConfiguredPriceTypes(**catalog, loadConfig);
  return Hub(std::move(*store), std::move(*catalog));
}

HubReopen::HubReopen(Hub& hub, std::filesystem::path dataDir, HubOptions options,
                     std::function<void()> opened)
    : hub_(hub),
      dataDir_(std::move(dataDir)),
      options_(std::move(options)),
      opened_(std::move(opened)) {}

HubReopen::~HubReopen() {
  stop();
}

void HubReopen::start() {
  sync::Lock lock(threadMu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void HubReopen::stop() {
  std::jthread ended;
  {
    sync::Lock lock(threadMu_);
    ended = std::move(thread_);
  }
}

void HubReopen::run(std::stop_token stop) {
  clock::Clock& clock = options_.clock ? *options_.clock : clock::systemClock();
  const bool opened = clock::retryEvery(
      clock, kEvery, stop,
      [&]() -> Result<void> {
        auto hub = openHub(dataDir_, options_);
        if (!hub) return std::unexpected(hub.error());
        hub_.adopt(std::move(*hub));
        return {};
      },
      [](const std::string& cause) { log::line("store_gateway reopen_error={}", log::q(cause)); });
  if (!opened) return;
  log::line("store_gateway reopened");
  if (opened_) opened_();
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
