#pragma once

// The background worker that keeps HTTP_DB/catalog.sqlite3 in step with the store's 1C HTTP
// service, and decides whether that catalog may answer barcode lookups at all: only a ready
// catalog built from exactly the source and settings now configured may.
//
//   catalogsync::WorkerOptions options;
//   options.loadConfig = [&store] { return store.load(); };
//   auto worker = catalogsync::Worker::NewWorker(runtimecfg::HTTPCatalogPath(dataDir).string(),
//                                                std::move(options));
//   if (worker) (*worker)->Start();   // passes run on the worker's own thread until destruction
//   ...
//   if ((*worker)->Ready()) auto hit = (*worker)->Lookup(barcode);

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api2/source_client.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "internal/sync/mutex.h"

namespace scanlume::catalogsync {

using ConfigLoader = std::function<Result<runtimecfg::RuntimeConfig>()>;

struct WorkerOptions {
  // Reads the configuration afresh; required.
  ConfigLoader loadConfig;
  // Every wait, deadline and time stamp of the worker and its catalog; the machine's when null.
  clock::Clock* clock = nullptr;
  // Test seam of the catalog's file swap (see catalogdb::CatalogOptions).
  std::function<Result<void>(catalogdb::SwapStep)> swapFault;
};

// The wait before the next pass after `failures` failed passes in a row: 15 s, doubling from
// the second failure, at most 300 s.
std::chrono::seconds retryDelay(int failures);

class Worker {
 public:
  // Opens the catalog (its error is returned and no worker is made) and decides from the
  // present configuration whether it may answer lookups before any pass has run.
  static Result<std::unique_ptr<Worker>> NewWorker(std::string catalogPath, WorkerOptions options);
  // Stops the loop started by Start (a pass under way sees the stop through its calls), then
  // closes the catalog.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs Run on the worker's own thread.
  void Start();
  // The sync loop: the first pass 2 s after the start, then one pass after another with the
  // wait of retryDelay in between; returns when stop is requested.
  void Run(std::stop_token stop);
  // One pass; its outcome is recorded in the phase, the last error and the failure count.
  // Passes share the catalog's one snapshot file: never run one beside Run.
  void runOnce(std::stop_token stop = {});

  // The worker's and the catalog's state: 19 keys, in ascending order (reads row counts).
  json::Value Status();
  // The catalog may answer lookups: cheap, takes no database query.
  bool Ready() const;
  // While Ready, the catalog's answer; otherwise not found, without touching the catalog.
  Result<catalogdb::LookupResult> Lookup(std::string_view barcode);
  Result<void> Close();

  // Failures since the last reset (sets the wait before the next pass).
  int failureCount() const;
  std::string phase() const;

 private:
  Worker(std::unique_ptr<catalogdb::CatalogStore> store, WorkerOptions options);

  // A state change; a failure adds to the failure count, none clears the last error.
  void setState(std::string_view phase, bool apiSupported, bool syncing,
                const Error* failure = nullptr);
  // A logged failure: stored as the catalog's last_error, logged, then recorded.
  void failLogged(std::string_view phase, bool apiSupported, const Error& failure);
  void setUsable(bool usable);
  // The catalog reports ready and carries the given source key.
  bool catalogCurrent(const std::string& key);
  // Steps of local usability that need the catalog: ready, and built from these settings.
  bool catalogMatches(const runtimecfg::RuntimeConfig& config, const std::string& baseURL);
  void checkUsable();

  Result<void> fullSnapshot(const api2::CallContext& context, const api2::HTTPSourceClient& client,
                            const std::string& sourceKey, const api2::Status& status);
  Result<void> delta(const api2::CallContext& context, const api2::HTTPSourceClient& client,
                     const std::string& source);

  std::unique_ptr<catalogdb::CatalogStore> store_;
  ConfigLoader loadConfig_;
  clock::Clock& clock_;

  mutable sync::SharedMutex mu_;
  std::string phase_ GUARDED_BY(mu_) = "starting";
  bool apiSupported_ GUARDED_BY(mu_) = false;
  bool syncing_ GUARDED_BY(mu_) = false;
  std::string lastAttemptAt_ GUARDED_BY(mu_);
  std::string lastError_ GUARDED_BY(mu_);
  bool usable_ GUARDED_BY(mu_) = false;
  int failureCount_ GUARDED_BY(mu_) = 0;

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace scanlume::catalogsync
