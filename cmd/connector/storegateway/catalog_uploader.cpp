#include "cmd/connector/storegateway/catalog_uploader.h"

#include <algorithm>
#include <utility>

#include "cmd/connector/storegateway/catalog_protocol.h"
#include "cmd/connector/storegateway/delivery.h"
#include "internal/clock/deadline.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::storegateway {
namespace {

constexpr auto kUploadTick = std::chrono::seconds(20);
constexpr auto kInitialCheckAfter = std::chrono::seconds(2);
constexpr auto kFirstBackoff = std::chrono::seconds(90);
constexpr auto kMaxBackoff = std::chrono::seconds(1800);
// One job's requests together, whatever each one's own limit.
constexpr auto kJobDeadline = std::chrono::seconds(600);
// The re-pricing of the price-slot check and the export that follows it together.
constexpr auto kPriceSlotDeadline = std::chrono::seconds(120);
// Products read from the catalog at a time for a full upload.
constexpr std::int64_t kExportPage = 500;
constexpr std::string_view kNotBoundText = "Corvel Delivery module is not bound";
constexpr std::string_view kWaitingServer = "waiting_server";
// What the back-off of the owed full is kept under, beside those of the job files.
const std::filesystem::path kOwedFullBackoff = "server-catalog-full-owed";
// The deltas whose uploads this process owed last: far more than a push sent again, its answer
// lost, ever lags behind.
constexpr std::size_t kRememberedDeltas = 64;

std::filesystem::path hubDir(const std::filesystem::path& dataDir) {
  return std::filesystem::path(managerstore::ManagerDBPath(dataDir.string())).parent_path();
}

std::string normalizedMode(std::string_view mode) {
  return text::toLowerAscii(text::trim(mode));
}

// A catalog that a full upload can carry.
bool holdsCatalog(const catalogdb::Status& status) {
  return status.Ready && status.ProductCount >= 1;
}

// Which service, and which store at it, the binding sends the catalog to.
std::string serviceSignature(const ServiceBinding& binding) {
  return crypto::sha256Hex(binding.server_url + "\n" + std::to_string(binding.store_id) + "\n" +
                           binding.installation_id);
}

// What tells one delta push from another; a push sent again is the same.
std::string deltaIdentity(const ServerCatalogJob& job) {
  return crypto::sha256Hex(json::write(
      json::Value::object({{"source", job.source},
                           {"configuration", job.configuration},
                           {"current_revision", job.current_revision},
                           {"items", json::encode(job.items)}})));
}

}  // namespace

OutboxBackoff nextOutboxBackoff(const OutboxBackoff& record, const std::filesystem::path& file,
                                clock::SteadyTime now) {
  const int failures = record.path == file && record.failures >= 1 ? record.failures + 1 : 1;
  auto delay = kFirstBackoff;
  for (int i = 1; i < failures && delay < kMaxBackoff; ++i) delay *= 2;
  return {file, failures, now + std::min(delay, kMaxBackoff)};
}

std::string priceSlotSignature(std::string_view priceType1, std::string_view priceType2) {
  return crypto::sha256Hex(text::toLower(text::trim(priceType1)) + "\n" +
                           text::toLower(text::trim(priceType2)));
}

CatalogUploader::CatalogUploader(CatalogUploaderContext context)
    : context_(std::move(context)),
      clock_(context_.clock ? *context_.clock : clock::systemClock()),
      owedFull_(hubDir(context_.dataDir)) {}

CatalogUploader::~CatalogUploader() {
  stop();
  sync::Lock lock(tasksMu_);
  for (auto& task : tasks_) task.wait();
}

managerstore::ManagerStore* CatalogUploader::store() const {
  return context_.hub ? context_.hub->store() : nullptr;
}

catalogdb::CatalogStore* CatalogUploader::catalog() const {
  return context_.hub ? context_.hub->catalog() : nullptr;
}

std::string CatalogUploader::now() const {
  return text::formatRfc3339(clock_.now());
}

void CatalogUploader::setState(std::string state, std::string mode, std::int64_t revision,
                               std::string attemptAt, std::string successAt, std::string error) {
  managerstore::ManagerStore* hubStore = store();
  if (!hubStore) return;
  managerstore::ServerCatalogStatus status;
  status.state = std::move(state);
  status.lastMode = std::move(mode);
  status.lastRevision = revision;
  status.lastAttemptAt = std::move(attemptAt);
  status.lastSuccessAt = std::move(successAt);
  status.lastError = std::move(error);
  status.pendingJobs = static_cast<std::int64_t>(listOutboxJobs(context_.dataDir).size());
  (void)hubStore->SetServerCatalogStatus(status);
}

Result<void> CatalogUploader::enqueue(ServerCatalogJob job) {
  auto queued = enqueue(job, itemsOf(job.items), owedFull_.recordsSoFar());
  if (queued || !owedFull_.onDisk()) return queued;
  // The job is refused, the full owed in its place is kept: what the job held is owed all the
  // same.
  setState("error", normalizedMode(job.mode), 0, now(), "", queued.error().message);
  wake();
  return {};
}

Result<void> CatalogUploader::enqueue(const ServerCatalogJob& header, const JobItems& items,
                                      std::uint64_t debtSeen) {
  const std::string mode = normalizedMode(header.mode);
  // Without a binding nothing is sent, so nothing would ever be removed: a store that never
  // binds would fill its disk with copies of its catalog.
  if (!deliverybinding::loadServiceBinding(context_.dataDir).complete()) {
    auto recorded = owedFull_.record();
    setState(std::string(kWaitingServer), "full", 0, now(), "", std::string(kNotBoundText));
    return recorded;
  }
  if (mode != "full" && owedFull_.owed()) {
    // The catalog holds the delta already; alone, the delta would reach a service that lacks the
    // catalog it changes, and its "ok" would take the service for up to date. Recorded again,
    // the debt is paid only by a full taken from the catalog after this delta.
    auto recorded = owedFull_.record();
    wake();
    return recorded;
  }
  auto written = writeServerCatalogJob(context_.dataDir, header, items, clock_);
  if (!written) {
    // The service will lack what the job held until a whole full makes it good.
    (void)owedFull_.record();
    return fail(written.error());
  }
  if (mode == "full") {
    owedFull_.paidBy(debtSeen);
    removeCoveredJobs(*written);
  }
  setState("pending", mode, 0, now(), "", "");
  wake();
  return {};
}

void CatalogUploader::removeCoveredJobs(const std::filesystem::path& full) {
  const std::optional<JobName> own = parseJobName(full);
  if (!own) return;
  sync::Lock lock(sendingMu_);
  for (const std::filesystem::path& other : listOutboxJobs(context_.dataDir)) {
    if (other == full || other == sending_) continue;
    const std::optional<JobName> job = parseJobName(other);
    if (!job) continue;
    const bool covered = job->mode == "full" ? job->createdNanos < own->createdNanos
                                             : job->currentRevision <= own->currentRevision;
    if (!covered) continue;
    std::error_code ignored;
    std::filesystem::remove(other, ignored);
  }
}

catalogdb::Status CatalogUploader::catalogStatus() const {
  return catalog() ? catalog()->Status() : catalogdb::Status{};
}

bool CatalogUploader::queueOwedFull() {
  const ServiceBinding binding = deliverybinding::loadServiceBinding(context_.dataDir);
  if (!binding.complete()) return true;
  noteBoundService(binding);
  // Until the start-up checks are made: a price-slot check re-prices the catalog and queues it
  // whole itself, paying the debt with it.
  if (!owedFull_.owed() || startChecksPending() ||
      clock_.steadyNow() < owedFullBackoff_.notBefore) {
    return true;
  }
  const std::uint64_t seen = owedFull_.recordsSoFar();
  const catalogdb::Status status = catalogStatus();
  if (!status.Ready) return true;
  if (!holdsCatalog(status)) {
    owedFull_.paidBy(seen);
    return true;
  }
  setState("preparing", "full", 0, now(), "", "");
  if (auto queued = queueWholeCatalog(status, seen); !queued) {
    // A disk without room for the catalog is not asked again at every drain and every delta.
    owedFullBackoff_ = nextOutboxBackoff(owedFullBackoff_, kOwedFullBackoff, clock_.steadyNow());
    setState("error", "full", 0, now(), "", queued.error().message);
    return false;
  }
  owedFullBackoff_ = {};
  return true;
}

bool CatalogUploader::noteBoundService(const ServiceBinding& binding) {
  const std::filesystem::path file = hubDir(context_.dataDir) / "server-catalog-service.signature";
  const std::string signature = serviceSignature(binding);
  if (!boundService_) {
    auto stored = files::readFile(file);
    boundService_ = stored ? std::string(text::trim(*stored)) : "";
  }
  if (*boundService_ == signature) return false;
  // The service the store was bound to before holds the catalog; this one has none of it.
  const bool owes = !boundService_->empty();
  const bool kept = !owes || owedFull_.record();
  boundService_ = signature;
  // Noted on disk only once the debt is kept there: a restart before then owes the full again.
  if (kept) (void)files::writeFileAtomic(file, signature + "\n", 0600);
  return owes;
}

void CatalogUploader::setIdle() {
  managerstore::ManagerStore* hubStore = store();
  if (!hubStore) return;
  managerstore::ServerCatalogStatus status = hubStore->ServerCatalogStatus();
  status.state = "idle";
  status.pendingJobs = static_cast<std::int64_t>(listOutboxJobs(context_.dataDir).size());
  (void)hubStore->SetServerCatalogStatus(status);
}

void CatalogUploader::runTask(std::function<void()> task) {
  sync::Lock lock(tasksMu_);
  std::erase_if(tasks_, [](const std::future<void>& running) {
    return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  tasks_.push_back(std::async(std::launch::async, std::move(task)));
}

Result<void> CatalogUploader::queueDelta(std::string source, std::string configuration,
                                         std::int64_t currentRevision,
                                         std::vector<api2::Product> items) {
  ServerCatalogJob job{"delta", std::move(source), std::move(configuration), 0, currentRevision,
                       std::move(items), ""};
  // A push whose answer was lost after its upload was owed comes again as it was; owed (or
  // sent) once, it is not owed again, so the service does not take the revision twice.
  const std::string identity = deltaIdentity(job);
  sync::Lock lock(deltasMu_);
  if (deltaOwedAlready(job, identity)) return {};
  if (auto queued = enqueue(std::move(job)); !queued) return queued;
  owedDeltas_.push_back(identity);
  if (owedDeltas_.size() > kRememberedDeltas) owedDeltas_.pop_front();
  return {};
}

bool CatalogUploader::deltaOwedAlready(const ServerCatalogJob& job, const std::string& identity) {
  if (std::ranges::find(owedDeltas_, identity) != owedDeltas_.end()) return true;
  // Owed by an earlier run, its job still waiting.
  for (const std::filesystem::path& path : listOutboxJobs(context_.dataDir)) {
    const std::optional<JobName> name = parseJobName(path);
    if (!name || name->mode != "delta" || name->currentRevision != job.current_revision) continue;
    auto queued = readOutboxJob(path);
    if (!queued) continue;
    ServerCatalogJob held = queued->header;
    auto read = queued->items([&](const api2::Product& item) {
      held.items.push_back(item);
      return Result<void>{};
    });
    if (read && deltaIdentity(held) == identity) return true;
  }
  return false;
}

void CatalogUploader::queueInTask(ServerCatalogJob job) {
  // The items were taken when the caller handed them over.
  runTask([this, job = std::move(job), seen = owedFull_.recordsSoFar()] {
    if (auto queued = enqueue(job, itemsOf(job.items), seen); !queued) {
      setState("error", job.mode, 0, now(), "", queued.error().message);
    }
  });
}

void CatalogUploader::startPriceSlotCheck() {
  // Counted before the task starts, so that an initial check due meanwhile waits for it.
  priceSlotCheckBegins();
  runTask([this] {
    repriceAndQueue();
    priceSlotCheckEnds();
  });
}

void CatalogUploader::checkPriceSlots() {
  priceSlotCheckBegins();
  repriceAndQueue();
  priceSlotCheckEnds();
}

void CatalogUploader::priceSlotCheckBegins() {
  sync::Lock lock(startChecksMu_);
  ++priceSlotChecks_;
}

void CatalogUploader::priceSlotCheckEnds() {
  bool held = false;
  {
    sync::Lock lock(startChecksMu_);
    if (--priceSlotChecks_ == 0) held = std::exchange(initialCheckHeld_, false);
  }
  if (held) initialFullUpload();
  wake();  // a full owed meanwhile was left to this check
}

bool CatalogUploader::startChecksPending() {
  sync::Lock lock(startChecksMu_);
  return priceSlotChecks_ > 0 || initialCheckDue_;
}

void CatalogUploader::ensureInitialFullUpload() {
  {
    sync::Lock lock(startChecksMu_);
    if (priceSlotChecks_ > 0) {
      initialCheckHeld_ = true;
      return;
    }
  }
  initialFullUpload();
}

void CatalogUploader::queueFull(std::string source, std::string configuration,
                                std::int64_t snapshotRevision, std::int64_t currentRevision,
                                std::vector<api2::Product> items) {
  queueInTask({"full", std::move(source), std::move(configuration), snapshotRevision,
               currentRevision, std::move(items), ""});
}

void CatalogUploader::wake() {
  {
    sync::Lock lock(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void CatalogUploader::start() {
  sync::Lock lock(workerMu_);
  if (worker_.joinable()) return;
  recordDebtFoundAtStart();
  {
    sync::Lock checks(startChecksMu_);
    initialCheckDue_ = true;
  }
  wake();  // the first drain comes at once
  worker_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void CatalogUploader::stop() {
  sync::Lock lock(workerMu_);
  if (!worker_.joinable()) return;
  worker_.request_stop();
  worker_.join();
  worker_ = {};
  sync::Lock checks(startChecksMu_);
  initialCheckDue_ = false;  // no initial check comes any more
}

void CatalogUploader::run(std::stop_token stop) {
  const clock::SteadyTime started = clock_.steadyNow();
  const clock::SteadyTime initialCheck = started + kInitialCheckAfter;
  clock::SteadyTime nextTick = started + kUploadTick;
  bool checked = false;
  while (true) {
    {
      sync::Lock lock(wakeMu_);
      const clock::SteadyTime deadline = checked ? nextTick : std::min(initialCheck, nextTick);
      clock_.waitUntil(lock.native(), wakeCv_, deadline, stop,
                       [this]() REQUIRES(wakeMu_) { return woken_; });
      if (stop.stop_requested()) return;
      woken_ = false;
    }
    const clock::SteadyTime at = clock_.steadyNow();
    if (!checked && at >= initialCheck) {
      checked = true;
      {
        sync::Lock checks(startChecksMu_);
        initialCheckDue_ = false;
      }
      ensureInitialFullUpload();
    }
    while (nextTick <= at) nextTick += kUploadTick;
    drain(stop);
  }
}

void CatalogUploader::drain(std::stop_token stop) {
  sync::Lock lock(drainMu_, std::defer_lock);
  if (!lock.try_lock()) return;
  // Once a drain, before anything is sent: a full that cannot be queued is tried again at the
  // next drain, not over and over.
  if (!queueOwedFull()) return;
  while (!stop.stop_requested() && sendFirst(stop)) {
  }
}

bool CatalogUploader::sendFirst(std::stop_token stop) {
  const std::vector<std::filesystem::path> jobs = listOutboxJobs(context_.dataDir);
  const bool owed = owedFull_.owed();
  if (jobs.empty() && !owed) {
    setIdle();
    return false;
  }
  const ServiceBinding binding = deliverybinding::loadServiceBinding(context_.dataDir);
  if (!binding.complete()) {
    setState(std::string(kWaitingServer), owed ? "full" : "", 0, now(), "",
             std::string(kNotBoundText));
    return false;
  }
  if (noteBoundService(binding)) return false;
  // What is queued goes after the owed full, which queueOwedFull takes from the catalog as soon
  // as the catalog is open: sent before it, a delta would reach a service that lacks the catalog.
  if (owed || jobs.empty()) return false;

  const std::filesystem::path& first = jobs.front();
  if (backoff_.path != first) {
    backoff_ = {};
  } else if (clock_.steadyNow() < backoff_.notBefore) {
    return false;
  }
  {
    sync::Lock lock(sendingMu_);
    // A full written since the listing may have made it needless.
    if (!std::filesystem::exists(first)) return true;
    sending_ = first;
  }
  const bool more = sendJob(first, binding, stop);
  sync::Lock lock(sendingMu_);
  sending_.clear();
  return more;
}

bool CatalogUploader::sendJob(const std::filesystem::path& first, const ServiceBinding& binding,
                              std::stop_token stop) {
  managerstore::ManagerStore* hubStore = store();
  auto job = readOutboxJob(first);
  if (!job) {
    std::error_code renameError;
    std::filesystem::rename(first, first.string() + ".bad", renameError);
    setState("error", "", 0, now(), "", job.error().message);
    // A file that stays in place is met again only after a back-off pause.
    if (renameError) backoff_ = nextOutboxBackoff(backoff_, first, clock_.steadyNow());
    return !renameError;
  }

  const std::string attemptAt = now();
  const std::string successAt = hubStore ? hubStore->ServerCatalogStatus().lastSuccessAt : "";
  const ServerCatalogJob& header = job->header;
  setState("sending", header.mode, 0, attemptAt, successAt, "");
  CatalogSender sender(context_.dataDir, binding,
                       httpclient::CallContext::within(clock_, kJobDeadline, stop));
  auto sent = header.mode == "full" ? sender.uploadFullSnapshot(*job) : sender.uploadDelta(*job);
  if (!sent) {
    backoff_ = nextOutboxBackoff(backoff_, first, clock_.steadyNow());
    setState("error", header.mode, 0, attemptAt, successAt, sent.error().message);
    return false;
  }

  backoff_ = {};
  const std::string sentAt = now();
  std::error_code removeError;
  std::filesystem::remove(first, removeError);
  if (header.mode == "full") {
    // Deltas up to the full's revision are part of what it sent. A job's name starts with its
    // mode, so other full jobs, as large as the catalog, are not read through to learn theirs.
    for (const std::filesystem::path& other : listOutboxJobs(context_.dataDir)) {
      if (!other.filename().string().starts_with("delta-")) continue;
      auto queued = readOutboxJob(other);
      if (queued && queued->header.mode == "delta" &&
          queued->header.current_revision <= header.current_revision) {
        std::error_code ignored;
        std::filesystem::remove(other, ignored);
      }
    }
  }
  setState("ok", header.mode, header.current_revision, attemptAt, sentAt, "");
  if (removeError) {
    // A sent job that cannot be deleted is not sent again before a back-off pause.
    backoff_ = nextOutboxBackoff(backoff_, first, clock_.steadyNow());
    return false;
  }
  return true;
}

Result<void> CatalogUploader::queueWholeCatalog(const catalogdb::Status& status,
                                                std::uint64_t debtSeen,
                                                const clock::Deadline* deadline) {
  // The catalog goes into the job file a page at a time, as it is read.
  const JobItems exported = [&](const ItemVisitor& visit) -> Result<void> {
    auto read = catalog()->ExportPages(kExportPage, [&](std::vector<api2::Product>& page) {
      for (const api2::Product& item : page) {
        if (auto visited = visit(item); !visited) return visited;
      }
      return Result<void>{};
    });
    if (!read || !deadline) return read;
    // An export that ended past the deadline leaves no job.
    return deadline->check();
  };
  return enqueue({"full",
                  status.Source,
                  status.Configuration,
                  status.SnapshotRevision,
                  status.CurrentRevision,
                  {},
                  ""},
                 exported, debtSeen);
}

bool CatalogUploader::serviceLacksCatalog(const catalogdb::Status& status) const {
  if (!holdsCatalog(status)) return false;
  // What the service holds once the queued jobs are sent: the newest of them, or what was sent
  // last. Each change the catalog took has its job or the owed full, so a queue that reaches
  // the catalog's revision brings the service all of it.
  std::int64_t held = store()->ServerCatalogStatus().lastRevision;
  for (const std::filesystem::path& job : listOutboxJobs(context_.dataDir)) {
    if (auto name = parseJobName(job)) held = std::max(held, name->currentRevision);
  }
  return held < status.CurrentRevision || held < 1;
}

void CatalogUploader::recordDebtFoundAtStart() {
  if (!store() || !catalog() || owedFull_.owed()) return;
  // Made before anything is queued or sent in this run: a delta sent first would otherwise
  // take the service for up to date. A disk that refuses the record leaves the debt to this
  // process, and the next start finds it again.
  if (serviceLacksCatalog(catalog()->Status())) (void)owedFull_.record();
}

void CatalogUploader::initialFullUpload() {
  managerstore::ManagerStore* hubStore = store();
  // An owed full is queued by the drain.
  if (!hubStore || !catalog() || owedFull_.owed()) return;
  const catalogdb::Status status = catalog()->Status();
  const managerstore::ServerCatalogStatus stored = hubStore->ServerCatalogStatus();
  if (!serviceLacksCatalog(status)) return;
  setState("preparing", "full", stored.lastRevision, now(), stored.lastSuccessAt, "");
  if (auto queued = queueWholeCatalog(status, owedFull_.recordsSoFar()); !queued) {
    setState("error", "full", stored.lastRevision, now(), stored.lastSuccessAt,
             queued.error().message);
  }
}

void CatalogUploader::repriceAndQueue() {
  if (!store() || !catalog() || !context_.loadConfig) return;
  auto config = context_.loadConfig();
  if (!config) return;
  const std::string signature =
      priceSlotSignature(config->price_type_1_id, config->price_type_2_id);
  const std::filesystem::path file = hubDir(context_.dataDir) / "price-slots.signature";
  auto stored = files::readFile(file);
  if (stored && text::trim(*stored) == signature) return;

  // The store's calls are not cut short; one that ends past the deadline fails the check, which
  // the next start then makes again.
  const clock::Deadline deadline(clock_, kPriceSlotDeadline);
  auto applied = catalog()->ApplyPriceTypes(config->price_type_1_id, config->price_type_2_id);
  if (applied) applied = deadline.check();
  if (!applied) {
    setState("error", "full", 0, now(), "", "price slots: " + applied.error().message);
    return;
  }
  const std::uint64_t seen = owedFull_.recordsSoFar();
  const catalogdb::Status status = catalog()->Status();
  if (holdsCatalog(status)) {
    if (auto queued = queueWholeCatalog(status, seen, &deadline); !queued) {
      setState("error", "full", status.CurrentRevision, now(), "", queued.error().message);
      return;
    }
  }
  if (files::ensureDir(file.parent_path(), 0700)) {
    (void)files::writeFileAtomic(file, signature + "\n", 0600);
  }
}

}  // namespace scanlume::storegateway
