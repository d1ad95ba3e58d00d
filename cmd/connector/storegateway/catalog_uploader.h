#pragma once

// The catalog owed to the cloud delivery service: every full snapshot and delta the store's 1C
// system pushes becomes a job file, and one worker sends the jobs in name order through the
// upload protocol, backs off when the service fails and records its progress in the
// server-catalog status of the DataHub. Two start-up checks queue a full upload when the
// service lacks the catalog as the store now prices it.
//
// The folder stays as small as what is owed: a full job, once written, removes the older full
// jobs and the deltas up to its revision; while no binding is complete nothing is written at
// all, a full upload is owed (OwedFullUpload; the status shows it as "waiting_server" with the
// mode "full"), and the worker queues a full of the DataHub catalog once the binding is
// complete. A job that cannot be written leaves the same debt, and so does a binding to another
// service (or another store at it), which never received the catalog. A delta is owed on disk,
// as its job or as that debt, before its push is answered.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/connector/storegateway/catalog_jobs.h"
#include "cmd/connector/storegateway/delivery.h"
#include "cmd/connector/storegateway/hub.h"
#include "cmd/connector/storegateway/owed_full_upload.h"
#include "internal/clock/clock.h"
#include "internal/clock/deadline.h"
#include "internal/runtimecfg/config.h"
#include "internal/sync/mutex.h"

namespace scanlume::storegateway {

// The back-off of the first job after its failures in a row: 90 s doubled per failure after
// the first, at most 1800 s.
struct OutboxBackoff {
  std::filesystem::path path;
  int failures = 0;
  clock::SteadyTime notBefore{};
};
OutboxBackoff nextOutboxBackoff(const OutboxBackoff& record, const std::filesystem::path& file,
                                clock::SteadyTime now);

// The price-slot signature of the configured price types.
std::string priceSlotSignature(std::string_view priceType1, std::string_view priceType2);

struct CatalogUploaderContext {
  std::filesystem::path dataDir;
  clock::Clock* clock = nullptr;  // the machine's when null
  const Hub* hub = nullptr;       // status and catalog; the checks idle without them
  std::function<Result<runtimecfg::RuntimeConfig>()> loadConfig;  // for the price-slot check
};

class CatalogUploader {
 public:
  explicit CatalogUploader(CatalogUploaderContext context);
  ~CatalogUploader();  // stops the worker and waits for the queueing tasks
  CatalogUploader(const CatalogUploader&) = delete;
  CatalogUploader& operator=(const CatalogUploader&) = delete;

  // Writes a job file, records the state "pending" and wakes the worker; without a complete
  // binding, or when the file cannot be written, records that a full upload is owed instead. A
  // delta while a full is owed records the debt again: the full, taken from the DataHub catalog
  // by the drain, holds the delta already, which is not written alone. Fails only when neither
  // the job nor the debt could be kept on disk.
  Result<void> enqueue(ServerCatalogJob job);
  // The gateway's hook for a finished snapshot: the job is written by a task of its own, the
  // caller does not wait.
  void queueFull(std::string source, std::string configuration, std::int64_t snapshotRevision,
                 std::int64_t currentRevision, std::vector<api2::Product> items);
  // The gateway's hook for an applied delta: returns once its upload is owed on disk (enqueue).
  // A delta owed already (the same push sent again after its answer was lost), as a job still
  // waiting or by this process since its start, is not owed twice.
  Result<void> queueDelta(std::string source, std::string configuration,
                          std::int64_t currentRevision, std::vector<api2::Product> items);

  // The worker: a drain at once, then on every wake and every 20 s; 2 s after the start, the
  // initial full upload check first. Stop ends it, and the request under way, at once.
  void start();
  void stop();

  // Sends the queued jobs until none is left or one fails.
  void drain(std::stop_token stop = {});
  // Queues a full upload when the catalog holds products and the service lacks its newest
  // revision, counting what the queued jobs bring it, unless a full is owed already (the drain
  // queues that one). While a price-slot check runs, this check is made when that one ends, in
  // its task: otherwise each could miss the other's job while it is being written and the whole
  // catalog would be queued twice.
  void ensureInitialFullUpload();
  // Re-prices the catalog and queues a full upload when the configured price types differ
  // from those of the last check.
  void checkPriceSlots();
  // The same in a task of its own.
  void startPriceSlotCheck();

 private:
  managerstore::ManagerStore* store() const;
  catalogdb::CatalogStore* catalog() const;
  // Writes the server-catalog status with the job files counted now (nothing without a store).
  void setState(std::string state, std::string mode, std::int64_t revision, std::string attemptAt,
                std::string successAt, std::string error);
  std::string now() const;
  // Writes the job with the items walked, records the state "pending" and wakes the worker. A
  // full pays the owed full when the debt had been recorded `debtSeen` times as its items were
  // taken (OwedFullUpload::recordsSoFar). A job that cannot be written leaves the full owed and
  // fails with its error; where the debt alone is recorded (no binding, a delta while a full is
  // owed), the error is that of the record.
  Result<void> enqueue(const ServerCatalogJob& header, const JobItems& items,
                       std::uint64_t debtSeen);
  void queueInTask(ServerCatalogJob job);
  // Whether the delta whose identity is given was owed before (see queueDelta).
  bool deltaOwedAlready(const ServerCatalogJob& job, const std::string& identity)
      REQUIRES(deltasMu_);
  void runTask(std::function<void()> task);
  // Sends the first job; false when the drain should end.
  bool sendFirst(std::stop_token stop) REQUIRES(drainMu_);
  // Sends the job at `file`, which no full job removes meanwhile (sending_).
  bool sendJob(const std::filesystem::path& file, const ServiceBinding& binding,
               std::stop_token stop) REQUIRES(drainMu_);
  // Removes what the full job just written at `full` makes needless: older full jobs and the
  // deltas up to its revision, except the job being sent.
  void removeCoveredJobs(const std::filesystem::path& full);
  catalogdb::Status catalogStatus() const;
  // Once the binding is complete, queues the full of the DataHub catalog that is owed; an empty
  // catalog owes nothing, one that is not open owes it still (the queue is held meanwhile).
  // False when the queueing failed; the next attempts then back off as a failing job does.
  bool queueOwedFull() REQUIRES(drainMu_);
  // Records a full owed when the binding names another service than the one noted before;
  // true when it did. The first service noted owes nothing of its own.
  bool noteBoundService(const ServiceBinding& binding) REQUIRES(drainMu_);
  // The catalog holds products and the service lacks its newest revision, counting what the
  // queued jobs bring it.
  bool serviceLacksCatalog(const catalogdb::Status& status) const;
  // The start-up check, made before anything of this run is queued or sent: the debt it finds
  // is recorded at once.
  void recordDebtFoundAtStart();
  // A price-slot check runs, or the worker's initial check is still to come.
  bool startChecksPending();
  // Writes the stored status back as "idle" with the job files counted now.
  void setIdle();
  // Queues a full job of the whole catalog, `debtSeen` as enqueue takes it; the error of the
  // export (or of an export that ended past the deadline) or the queueing.
  Result<void> queueWholeCatalog(const catalogdb::Status& status, std::uint64_t debtSeen,
                                 const clock::Deadline* deadline = nullptr);
  void wake();
  void run(std::stop_token stop);
  // The two start-up checks themselves.
  void initialFullUpload();
  void repriceAndQueue();
  // A price-slot check begins; its end makes the initial check it held back.
  void priceSlotCheckBegins();
  void priceSlotCheckEnds();

  CatalogUploaderContext context_;
  clock::Clock& clock_;
  OwedFullUpload owedFull_;
  // Keeps drains single; the back-off is touched only under it.
  sync::Mutex drainMu_;
  OutboxBackoff backoff_ GUARDED_BY(drainMu_);
  OutboxBackoff owedFullBackoff_ GUARDED_BY(drainMu_);
  // The signature of the service the catalog went to (server-catalog-service.signature; empty
  // while none is noted); read once.
  std::optional<std::string> boundService_ GUARDED_BY(drainMu_);
  // The job file the drain is sending; empty between sends.
  sync::Mutex sendingMu_;
  std::filesystem::path sending_ GUARDED_BY(sendingMu_);

  sync::Mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ GUARDED_BY(wakeMu_) = false;

  sync::Mutex workerMu_;
  std::jthread worker_ GUARDED_BY(workerMu_);

  // Held while a delta is queued: the same push sent twice at once is owed once.
  sync::Mutex deltasMu_;
  std::deque<std::string> owedDeltas_ GUARDED_BY(deltasMu_);  // identities, the newest last

  sync::Mutex tasksMu_;
  std::vector<std::future<void>> tasks_ GUARDED_BY(tasksMu_);

  sync::Mutex startChecksMu_;
  int priceSlotChecks_ GUARDED_BY(startChecksMu_) = 0;  // running now
  bool initialCheckHeld_ GUARDED_BY(startChecksMu_) = false;
  // From the worker's start to its initial check, the full owed at the start is held: the
  // price-slot check started beside the worker may queue the catalog whole meanwhile.
  bool initialCheckDue_ GUARDED_BY(startChecksMu_) = false;
};

}  // namespace scanlume::storegateway
