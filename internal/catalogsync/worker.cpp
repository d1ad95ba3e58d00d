/*
 * Keeps a local catalog in step with an HTTP source and answers barcode lookups from it while it
 * fits the present settings. A pass reads the configuration anew, checks the source's status,
 * rebuilds the catalog with a full snapshot when it does not match or a full is due, then applies
 * the delta. Each outcome lands in the phase, last error and failure count, and that count sets
 * the wait before the next pass. These fields and the usable flag are guarded by mu_, so lookups
 * and status calls can come from other threads while a pass runs.
 */
#include "internal/catalogsync/worker.h"

#include <algorithm>

#include "internal/api2/source_url.h"
#include "internal/catalogsync/configuration.h"
#include "internal/log/log.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::catalogsync {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPassDelay = 2s;
constexpr auto kBaseRetry = 15s;
constexpr auto kMaxRetry = 300s;
constexpr auto kRequestTimeout = 12s;
// Bounds a whole pass, while kRequestTimeout is handed to the client on its own.
constexpr auto kPassTimeout = 240s;

constexpr std::string_view kOfflineReasonNoAPI2 =
    "HTTP source does not advertise API 2.0 full synchronization";

bool httpMode(const runtimecfg::RuntimeConfig& config) {
  return runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config));
}

// Phases outside this set, such as checking_api2 at the start of a pass, leave the count alone;
// otherwise every pass would wipe the failures before it and the wait would never grow.
bool resetsFailures(std::string_view phase) {
  return phase == "ready" || phase.starts_with("disabled_") || phase.starts_with("waiting_");
}

}  // namespace

std::chrono::seconds retryDelay(int failures) {
  if (failures <= 0) return kBaseRetry;
  auto delay = kBaseRetry;
  // Four failures double three times: 15, 30, 60, 120. Six reach 480, which the return cuts to
  // 300. Stopping once the cap is reached also keeps a huge count from overflowing the delay.
  for (int i = 1; i < failures && delay < kMaxRetry; ++i) delay *= 2;
  return std::min<std::chrono::seconds>(delay, kMaxRetry);
}

Result<std::unique_ptr<Worker>> Worker::NewWorker(std::string catalogPath, WorkerOptions options) {
  catalogdb::CatalogOptions catalogOptions;
  catalogOptions.clock = options.clock;
  catalogOptions.swapFault = options.swapFault;
  // A catalog that cannot be opened now (a slow disk at start) is opened again later, rather
  // than leaving the price lookups failing until the next restart.
  catalogOptions.retryOpen = true;
  auto store = catalogdb::OpenCatalog(std::move(catalogPath), std::move(catalogOptions));
  if (!store) return fail(store.error());
  // The constructor is private, so std::make_unique cannot be used here. The clock and swapFault
  // were copied out above, before options is moved from.
  std::unique_ptr<Worker> worker(new Worker(std::move(*store), std::move(options)));
  worker->checkUsable();
  return worker;
}

Worker::Worker(std::unique_ptr<catalogdb::CatalogStore> store, WorkerOptions options)
    : store_(std::move(store)),
      loadConfig_(std::move(options.loadConfig)),
      clock_(options.clock ? *options.clock : clock::systemClock()) {}

Worker::~Worker() {
  // Joining must come before Close, since a running pass uses store_. The jthread's own destructor
  // would join too, but only after this body had closed the catalog. Without Start there is
  // nothing to join.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  (void)store_->Close();
}

void Worker::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Worker::Run(std::stop_token stop) {
  if (!clock_.sleepFor(kFirstPassDelay, stop)) return;
  while (true) {
    runOnce(stop);
    // The count is read after the pass, so the wait already reflects its outcome: 15 s after a
    // success or a first failure, 30 s after a second failure in a row.
    if (!clock_.sleepFor(retryDelay(failureCount()), stop)) return;
  }
}

void Worker::setState(std::string_view phase, bool apiSupported, bool syncing,
                      const Error* failure) {
  sync::WriteLock lock(mu_);
  phase_ = phase;
  apiSupported_ = apiSupported;
  syncing_ = syncing;
  lastAttemptAt_ = text::formatRfc3339(clock_.now());
  if (failure) {
    lastError_ = failure->message;
    ++failureCount_;
  } else {
    lastError_.clear();
    // A state without a failure clears the error text but resets the count only in a settled
    // phase.
    if (resetsFailures(phase)) failureCount_ = 0;
  }
}

void Worker::failLogged(std::string_view phase, bool apiSupported, const Error& failure) {
  // The catalog is written before setState takes mu_, so the lock is not held during that call.
  store_->SetError(failure.message);
  log::line("http_catalog phase={} error={}", phase, log::q(failure.message));
  setState(phase, apiSupported, false, &failure);
}

void Worker::setUsable(bool usable) {
  sync::WriteLock lock(mu_);
  usable_ = usable;
}

bool Worker::Ready() const {
  sync::ReadLock lock(mu_);
  return usable_;
}

int Worker::failureCount() const {
  sync::ReadLock lock(mu_);
  return failureCount_;
}

std::string Worker::phase() const {
  sync::ReadLock lock(mu_);
  return phase_;
}

bool Worker::catalogCurrent(const std::string& key) {
  return store_->Status().Ready && store_->SourceKey() == key;
}

// Builds the key from the source and configuration recorded in the catalog itself, so the check
// needs no answer from the service. catalogCurrent instead takes a key made from what the service
// reports.
bool Worker::catalogMatches(const runtimecfg::RuntimeConfig& config, const std::string& baseURL) {
  const catalogdb::Status status = store_->Status();
  return status.Ready &&
         store_->SourceKey() == sourceKey(baseURL, status.Source, status.Configuration, config);
}

void Worker::checkUsable() {
  auto config = loadConfig_();
  bool usable = false;
  // An unreadable configuration, another mode, an empty address or one that cannot be normalized
  // each leave the catalog unusable until a pass decides otherwise.
  if (config && httpMode(*config) && !text::trim(config->ws_base_url).empty()) {
    auto baseURL = api2::NormalizeSourceURL(config->ws_base_url, config->ws_endpoint_template);
    usable = baseURL && catalogMatches(*config, *baseURL);
  }
  setUsable(usable);
}

void Worker::runOnce(std::stop_token stop) {
  auto config = loadConfig_();
  if (!config) {
    // The usable flag stays as it was: a configuration that cannot be read says nothing against
    // the catalog.
    failLogged("config_error", false, config.error());
    return;
  }
  if (!httpMode(*config)) {
    setUsable(false);
    setState("disabled_for_postgresql", false, false);
    return;
  }
  if (text::trim(config->ws_base_url).empty()) {
    setUsable(false);
    setState("waiting_for_http_settings", false, false);
    return;
  }
  auto baseURL = api2::NormalizeSourceURL(config->ws_base_url, config->ws_endpoint_template);
  if (!baseURL) {
    setUsable(false);
    failLogged("invalid_http_settings", false, baseURL.error());
    return;
  }
  // Must precede the status call: changed settings stop lookups at once, and the offline branch
  // below picks its phase from this flag.
  setUsable(catalogMatches(*config, *baseURL));

  api2::HTTPSourceClient client = api2::NewHTTPSourceClient(*baseURL, config->ws_username,
                                                            config->ws_password, kRequestTimeout);
  client.PriceType1ID = text::trim(config->price_type_1_id);
  if (runtimecfg::ShowSecondPrice(*config))
    client.PriceType2ID = text::trim(config->price_type_2_id);
  // One deadline, 240 s from now, is shared by all calls made with this context.
  const api2::CallContext context{stop, clock_.steadyNow() + kPassTimeout, &clock_};

  setState("checking_api2", true, true);
  auto status = client.Status(context);
  std::optional<Error> offline;
  if (!status) {
    offline = status.error();
  } else if (status->api_version != "2.0" || !status->sync_supported ||
             !status->full_snapshot_supported) {
    offline = Error(std::string(kOfflineReasonNoAPI2));
  }
  // Recorded with setState alone, so the failure counts towards the wait but is not written into
  // the catalog or logged.
  if (offline) {
    // The service is out of reach or too old: lookups go on from a usable catalog.
    setState(Ready() ? "offline_cache" : "legacy_http_fallback", false, false, &*offline);
    return;
  }
  // Lookups are left as they were, so a catalog that matches the settings goes on answering.
  if (status->schema_version != 2) {
    failLogged("unsupported_schema", true,
               Error("unsupported API schema_version=" + std::to_string(status->schema_version)));
    return;
  }
  if (auto matches = checkConfiguration(*config, *status); !matches) {
    setUsable(false);
    failLogged("configuration_mismatch", true, matches.error());
    return;
  }

  // From here the key uses the source and configuration the service has just reported, so a change
  // on its side also makes the catalog stale.
  const std::string key = sourceKey(*baseURL, status->source, status->configuration, *config);
  const bool current = catalogCurrent(key);
  // A catalog put back from an older copy lacks what the source sent since that copy; its
  // deltas wait for the full that makes it whole again.
  if (!current || status->full_resync_required || store_->FullOwed()) {
    // A current catalog keeps answering while its replacement is built beside it.
    if (!current) setUsable(false);
    if (auto built = fullSnapshot(context, client, key, *status); !built) {
      failLogged("full_snapshot_error", true, built.error());
      return;
    }
  }
  // Set before the delta, so a failed delta still leaves the catalog answering with the data it
  // has.
  setUsable(true);
  if (auto applied = delta(context, client, status->source); !applied) {
    failLogged("delta_error", true, applied.error());
    return;
  }
  setState("ready", true, false);
}

json::Value Worker::Status() {
  const catalogdb::Status catalog = store_->Status();
  // The configuration and catalog state are fetched before mu_ is taken, so a slow read does not
  // hold up a pass that wants to change state. Below, failureCount_ is read directly because
  // failureCount() would lock mu_ a second time.
  auto config = loadConfig_();
  sync::ReadLock lock(mu_);
  json::Object out{
      {"api2_supported", apiSupported_},
      {"barcode_count", catalog.BarcodeCount},
      {"configuration", catalog.Configuration},
      {"configured_configuration", config ? configuredConfiguration(*config) : std::string()},
      {"current_revision", catalog.CurrentRevision},
      {"last_attempt_at", lastAttemptAt_},
      {"last_delta_sync_at", catalog.LastDeltaSyncAt},
      {"last_error", text::trim(lastError_).empty() ? catalog.LastError : lastError_},
      {"last_full_sync_at", catalog.LastFullSyncAt},
      {"last_successful_sync_at", catalog.LastSuccessfulSyncAt},
      {"path", catalog.Path},
      {"phase", phase_},
      {"product_count", catalog.ProductCount},
      {"ready", catalog.Ready && usable_},
      {"retry_after_sec", static_cast<std::int64_t>(retryDelay(failureCount_).count())},
      {"snapshot_revision", catalog.SnapshotRevision},
      {"source", catalog.Source},
      {"source_isolation", "atomic_replace"},
      {"syncing", syncing_},
  };
  return json::Value(std::move(out));
}

Result<catalogdb::LookupResult> Worker::Lookup(std::string_view barcode) {
  if (!Ready()) return catalogdb::LookupResult{};
  return store_->Lookup(barcode);
}

Result<void> Worker::Close() {
  return store_->Close();
}

}  // namespace scanlume::catalogsync
