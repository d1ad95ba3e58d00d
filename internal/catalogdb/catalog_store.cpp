#include "internal/catalogdb/catalog_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "internal/catalogdb/live_file.h"
#include "internal/catalogdb/row_counts.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/files/files.h"
#include "internal/log/log.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

constexpr size_t kMaxErrorBytes = 1000;

Result<void> syncFolderOf(const std::filesystem::path& folder) {
  return files::fsyncDir(folder);
}

}  // namespace

Result<std::unique_ptr<CatalogStore>> OpenCatalog(std::string path, CatalogOptions options) {
  if (text::trim(path).empty()) return fail("catalog path is empty");
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (options.role == OpenerRole::owner && !folder.empty()) {
    if (auto made = files::ensureDir(folder, 0755); !made) return fail(made.error());
  }
  if (!options.folderSync) options.folderSync = syncFolderOf;
  clock::Clock& clock = options.clock ? *options.clock : clock::systemClock();
  auto db = CatalogStore::openAs(options.role, path, CatalogStore::newMap(options.sharedMap),
                                 {clock, options.swapFault, options.folderSync});
  if (!db && !options.retryOpen) return fail(db.error());
  std::optional<CatalogStore::Connections> opened;
  std::shared_ptr<sqlite::SharedMap> map;
  if (db) {
    map = db->map;
    opened = std::move(*db);
  }
  std::unique_ptr<CatalogStore> store(
      new CatalogStore(std::move(path), std::move(opened), std::move(options)));
  if (!db) {
    store->startRetry(db.error(), CatalogStore::kFirstRetry);
  } else {
    store->startWarming(std::move(map));
  }
  return store;
}

// A swap renames P to P.last-good, then P.next to P; a power cut between the two leaves no P.
// Opening P then would make an empty catalog there, take deltas onto it, and the next swap
// would delete the good file. P.next, finished or not, stays for the next snapshot to replace.
// A P that holds nothing would be made an empty catalog the same way, and a damaged or foreign
// one would keep the store closed while P.last-good could serve. A P that one read found
// damaged (or could not read) and a second look finds whole is opened again: the read failed,
// not the file.
Result<CatalogStore::Connections> CatalogStore::openLive(const std::string& path,
                                                         std::shared_ptr<sqlite::SharedMap> map,
                                                         const LiveFileSeams& seams) {
  // Taken only when a file is to move: an open that finds P whole waits for no writer.
  std::optional<sys::Fd> turn;
  auto replace = [&](const Unusable& evidence) -> Result<bool> {
    if (!turn) {
      auto taken = takeMoveTurn(path, seams);
      if (!taken) return fail(taken.error());
      turn = std::move(*taken);
    }
    return replaceUnusable(path, evidence, seams);
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) {
    auto taken = takeMoveTurn(path, seams);
    if (!taken) return fail(taken.error());
    turn = std::move(*taken);
    if (auto restored = putBackMissing(path, seams); !restored) return fail(restored.error());
  }
  if (emptyLiveFile(path)) {
    if (std::optional<Unusable> empty = confirmUnusable(path, "empty file")) {
      if (auto replaced = replace(*empty); !replaced) return fail(replaced.error());
    }
  }
  auto opened = openConnections(path, Layout::upgrade, Access::create, map);
  if (opened || !(opened.error().is(ErrorKind::damaged) ||
                  opened.error().is(ErrorKind::unavailable))) {
    return opened;
  }
  if (std::optional<Unusable> damaged = confirmUnusable(path, opened.error().message)) {
    auto replaced = replace(*damaged);
    if (!replaced) return fail(replaced.error());
    if (!*replaced) return opened;
  }
  return openConnections(path, Layout::upgrade, Access::create, std::move(map));
}

Result<CatalogStore::Connections> CatalogStore::openAs(OpenerRole role, const std::string& path,
                                                       std::shared_ptr<sqlite::SharedMap> map,
                                                       const LiveFileSeams& seams) {
  if (role == OpenerRole::owner) return openLive(path, std::move(map), seams);
  // An empty file is the owner's to settle; SQLite would take it for a new database.
  if (emptyLiveFile(path)) {
    return fail(fmt::format("catalog {} holds nothing", path), ErrorKind::damaged);
  }
  if (role == OpenerRole::reader) {
    return openConnections(path, Layout::checkVersion, Access::readOnly, std::move(map));
  }
  // A writer's connection writes into the log of the file under P when it first writes: the
  // owner moves no file until the connection is closed.
  auto turn = takeWriterTurn(path);
  if (!turn) return fail(turn.error());
  auto opened = openConnections(path, Layout::checkVersion, Access::existing, std::move(map));
  if (opened) opened->writerTurn = std::move(*turn);
  return opened;
}

LiveFileSeams CatalogStore::seams() const {
  return {*clock_, swapFault_, folderSync_};
}

Access CatalogStore::access() const {
  switch (role_) {
    case OpenerRole::owner:
      return Access::create;
    case OpenerRole::writer:
      return Access::existing;
    case OpenerRole::reader:
      return Access::readOnly;
  }
  return Access::readOnly;
}

std::shared_ptr<sqlite::SharedMap> CatalogStore::newMap(bool shared) {
  if (!shared) return nullptr;
  auto made = sqlite::SharedMap::create();
  return made ? std::move(*made) : nullptr;
}

Result<CatalogStore::Connections> CatalogStore::openConnections(
    const std::string& path, Layout layout, Access access, std::shared_ptr<sqlite::SharedMap> map) {
  auto writer = openCatalogDB(path, layout, access);
  if (!writer) return fail(writer.error());
  if (auto watched = watchRowCounts(*writer); !watched) {
    (void)writer->close();
    return fail(watched.error());
  }
  auto reader = openReader(path, map, access);
  if (!reader) {
    (void)writer->close();
    return fail(reader.error());
  }
  return Connections{.map = std::move(map), .writer = std::move(*writer), .reader = std::move(*reader)};
}

Result<sqlite::Database> CatalogStore::openReader(const std::string& path,
                                                  const std::shared_ptr<sqlite::SharedMap>& map,
                                                  Access access) {
  // The file is there by now: a reader never makes one.
  auto reader = sqlite::Database::open(path, {.readOnly = access == Access::readOnly,
                                              .existingOnly = access != Access::readOnly,
                                              .sharedMap = map});
  if (!reader) return fail(reader.error());
  std::vector<std::string_view> pragmas{"PRAGMA query_only=ON"};
  // Lookups read a few pages each from a file the page cache already holds; mapping it saves a
  // system call per page, and the shared map does it once for all readers.
  if (!map) pragmas.push_back("PRAGMA mmap_size=1073741824");
  for (std::string_view pragma : pragmas) {
    if (auto applied = reader->exec(pragma); !applied) {
      (void)reader->close();
      return fail(applied.error());
    }
  }
  return std::move(*reader);
}

CatalogStore::ReaderStripe& CatalogStore::stripeOfThisThread() {
  return readerStripes_[std::hash<std::thread::id>{}(std::this_thread::get_id()) %
                        kReaderStripes];
}

Result<std::unique_ptr<CatalogStore::Reader>> CatalogStore::takeReader() {
  ReaderStripe& own = stripeOfThisThread();
  {
    sync::Lock lock(own.mu);
    if (!own.idle.empty()) {
      // The reader this thread used last, when idle: its connection's state is still in this
      // core's caches, where another thread's reader would be fetched from another core's.
      auto mine = std::find_if(own.idle.begin(), own.idle.end(), [](const auto& reader) {
        return reader->lastThread == std::this_thread::get_id();
      });
      if (mine != own.idle.end()) std::swap(*mine, own.idle.back());
      std::unique_ptr<Reader> reader = std::move(own.idle.back());
      own.idle.pop_back();
      return reader;
    }
  }
  for (ReaderStripe& other : readerStripes_) {
    sync::Lock lock(other.mu);
    if (other.idle.empty()) continue;
    std::unique_ptr<Reader> reader = std::move(other.idle.back());
    other.idle.pop_back();
    return reader;
  }
  auto opened = openReader(readPath_, db_->map, standIn_ ? Access::readOnly : access());
  if (!opened) return fail(opened.error());
  return std::make_unique<Reader>(std::move(*opened));
}

void CatalogStore::returnReader(std::unique_ptr<Reader> reader) {
  reader->lastThread = std::this_thread::get_id();
  ReaderStripe& own = stripeOfThisThread();
  sync::Lock lock(own.mu);
  own.idle.push_back(std::move(reader));
}

void CatalogStore::dropReaders() {
  for (ReaderStripe& stripe : readerStripes_) {
    sync::Lock lock(stripe.mu);
    for (const std::unique_ptr<Reader>& reader : stripe.idle) closeReader(*reader);
    stripe.idle.clear();
  }
}

void CatalogStore::closeReader(Reader& reader) {
  reader.lookup.reset();
  reader.readiness.reset();
  (void)reader.db.close();
}

Result<void> CatalogStore::freshSnapshot(Reader& reader) {
  // Read before the snapshot is taken: a write finishing in between only makes the reader start
  // over once more than it needed to.
  const std::uint64_t generation = writeGeneration_.load();
  const std::optional<sqlite::LogPosition> log = reader.db.logPosition();
  const auto now = std::chrono::steady_clock::now();
  if (reader.inSnapshot && (reader.generation != generation || !log || reader.log != log ||
                            now - reader.since > kReaderSnapshotAge)) {
    endSnapshot(reader);
  }
  if (reader.inSnapshot) return {};
  if (auto begun = reader.db.exec("BEGIN"); !begun) return fail(begun.error());
  reader.inSnapshot = true;
  // The first read takes the snapshot.
  auto ready = readsReady(reader);
  if (!ready) {
    endSnapshot(reader);
    return fail(ready.error());
  }
  reader.ready = *ready;
  reader.generation = generation;
  reader.log = log;
  reader.since = now;
  return {};
}

void CatalogStore::endSnapshot(Reader& reader) {
  if (!reader.inSnapshot) return;
  // A read-only transaction has nothing to lose; should this fail, closing the connection
  // would end it, and the next BEGIN reports the trouble.
  (void)reader.db.exec("COMMIT");
  reader.inSnapshot = false;
}

void CatalogStore::endIdleSnapshots() {
  for (ReaderStripe& stripe : readerStripes_) {
    sync::Lock lock(stripe.mu);
    for (const std::unique_ptr<Reader>& reader : stripe.idle) endSnapshot(*reader);
  }
}

void CatalogStore::checkpointLog() {
  if (!db_) return;
  // Passive: it never waits, so neither lookups nor the next writer queue on it. Run once the
  // readers have let go of their snapshots from before the write, it copies the whole log into
  // the file, and the next write then starts the log over instead of appending to it. One that
  // fails leaves the log for the next write's checkpoint; nothing is lost.
  (void)db_->writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

CatalogStore::WriteTurn::WriteTurn(CatalogStore& store) : store_(store), guard_(store.writeMu_) {
  store_.endIdleSnapshots();
}

// Not analysed: a turn is taken only within a hold of mu_ (as its constructor requires), which
// the analysis cannot carry over to the destructor.
CatalogStore::WriteTurn::~WriteTurn() NO_THREAD_SAFETY_ANALYSIS {
  store_.writeGeneration_.fetch_add(1);
  store_.endIdleSnapshots();
  store_.checkpointLog();
  store_.keepCounts();
}

void CatalogStore::keepCounts() {
  sync::Lock lock(countsMu_);
  if (!counts_ || !db_) return;
  auto counts = readRowCounts(db_->writer);
  // Should they not read back, they are counted again when next asked for.
  counts_ = counts ? std::optional<RowCounts>(*counts) : std::nullopt;
}

std::optional<RowCounts> CatalogStore::Counts() {
  SharedHold lock(mu_);
  return knownCounts();
}

std::optional<RowCounts> CatalogStore::knownCounts() {
  if (!db_) return std::nullopt;
  {
    sync::Lock known(countsMu_);
    if (counts_) return counts_;
  }
  // Counted on the writer connection in its turn, so that no write of this store falls between
  // the count and the start of the triggers' bookkeeping.
  sync::Lock turn(writeMu_);
  sync::Lock known(countsMu_);
  if (counts_) return counts_;
  auto counted = countRows(db_->writer);
  if (!counted) return std::nullopt;
  if (!seedRowCounts(db_->writer, *counted)) return std::nullopt;
  counts_ = *counted;
  return counts_;
}

CatalogStore::CatalogStore(std::string path, std::optional<Connections> db, CatalogOptions options)
    : path_(std::move(path)),
      role_(options.role),
      clock_(options.clock ? options.clock : &clock::systemClock()),
      swapFault_(std::move(options.swapFault)),
      folderSync_(std::move(options.folderSync)),
      sharedMap_(options.sharedMap),
      db_(std::move(db)),
      readPath_(path_),
      onOpened_(std::move(options.onOpened)),
      whileChecking_(std::move(options.whileChecking)),
      checkEnded_(std::move(options.checkEnded)) {}

CatalogStore::~CatalogStore() {
  (void)Close();
}

Result<void> CatalogStore::Close() {
  waitForDisposal();
  {
    ExclusiveHold lock(mu_);
    closed_ = true;
  }
  stopRepair();
  stopRetry();
  stopWarming();
  ExclusiveHold lock(mu_);
  retryNote_.clear();
  return closeFiles();
}

Result<void> CatalogStore::closeFiles() {
  if (!db_) return {};
  dropReaders();
  Result<void> closed = db_->writer.close();
  Result<void> readerClosed = db_->reader.close();
  db_.reset();
  standIn_ = false;
  readPath_ = path_;
  return closed ? readerClosed : closed;
}

void CatalogStore::startRetry(Error cause, std::chrono::seconds delay) {
  openStandIn();
  noteRetry(cause, delay);
  noteAttempt(true, false, clock_->steadyNow() + delay);
  sync::Lock guard(retryMu_);
  // A retry that ended (or was told to) is joined here, outside the store's locks it takes.
  retry_ = std::jthread([this, cause = std::move(cause), delay](std::stop_token stop) mutable {
    retryOpen(stop, std::move(cause), delay);
    noteAttempt(false, false);
  });
}

void CatalogStore::openStandIn() {
  if (role_ != OpenerRole::owner) return;
  for (const std::string& candidate : {path_, path_ + ".last-good"}) {
    if (!usableCatalog(candidate)) continue;
    auto opened =
        openConnections(candidate, Layout::checkVersion, Access::readOnly, newMap(sharedMap_));
    if (!opened) continue;
    ExclusiveHold lock(mu_);
    if (closed_ || db_) {
      (void)opened->reader.close();
      (void)opened->writer.close();
      return;
    }
    db_ = std::move(*opened);
    standIn_ = true;
    readPath_ = candidate;
    resetCounts(std::nullopt);
    log::line("catalog_open stand_in path={} serving={}", log::q(path_), log::q(candidate));
    return;
  }
}

void CatalogStore::noteRetry(const Error& cause, std::chrono::seconds delay) {
  ExclusiveHold lock(mu_);
  if (closed_ || (db_ && !standIn_)) return;
  retryNote_ = fmt::format("catalog could not be opened, next attempt in {} s: {}", delay.count(),
                           cause.message);
}

void CatalogStore::noteAttempt(bool retrying, bool attempting, clock::SteadyTime next) {
  {
    sync::Lock lock(openMu_);
    retrying_ = retrying;
    attempting_ = attempting;
    nextAttempt_ = next;
  }
  openChanged_.notify_all();
}

void CatalogStore::waitForOpen() {
  const clock::SteadyTime deadline = clock_->steadyNow() + kOpenDeadline;
  sync::Lock lock(openMu_);
  clock_->waitUntil(lock.native(), openChanged_, deadline, {}, [&]() REQUIRES(openMu_) {
    return !retrying_ || (!attempting_ && nextAttempt_ > deadline);
  });
}

void CatalogStore::stopRetry() {
  std::jthread ended;
  {
    sync::Lock guard(retryMu_);
    ended = std::move(retry_);
  }
  // Joined on leaving: a retry in the middle of an open finishes it first.
}

void CatalogStore::retryOpen(std::stop_token stop, Error cause, std::chrono::seconds delay) {
  while (clock_->sleepFor(delay, stop)) {
    noteAttempt(true, true);
    sync::Lock files(fileMu_);
    {
      SharedHold lock(mu_);
      if (closed_ || (db_ && !standIn_) || stop.stop_requested()) return;
    }
    auto opened = openAs(role_, path_, newMap(sharedMap_), seams());
    if (opened) {
      std::shared_ptr<sqlite::SharedMap> map = opened->map;
      {
        ExclusiveHold lock(mu_);
        retryNote_.clear();
        if (closed_ || (db_ && !standIn_)) return;
        (void)closeFiles();
        db_ = std::move(*opened);
        resetCounts(std::nullopt);
      }
      files.unlock();
      startWarming(std::move(map));
      // Lookups that wait for the open go on once what the start could not do is done.
      if (onOpened_) onOpened_(*this);
      return;
    }
    files.unlock();
    cause = opened.error();
    delay = std::min(delay * 2, kLastRetry);
    noteRetry(cause, delay);
    noteAttempt(true, false, clock_->steadyNow() + delay);
  }
}

void CatalogStore::startWarming(std::shared_ptr<sqlite::SharedMap> map) {
  if (!map && role_ != OpenerRole::owner) return;
  sync::Lock guard(warmMu_);
  // One that is still running is stopped and joined by the assignment.
  warm_ = std::jthread([this, map = std::move(map)](std::stop_token stop) {
    // A file that cannot be loaded is read page by page as it would have been anyway.
    if (map) (void)map->preload(path_, stop);
    // So are the counts, which the first status would otherwise wait for.
    if (!stop.stop_requested()) (void)Counts();
    // Damage where no lookup reads (a price no terminal asks for) is found all the same; on a
    // connection of its own, so that neither lookups nor writers wait for the check.
    if (role_ != OpenerRole::owner || stop.stop_requested()) return;
    Result<void> checked = checkPages(stop);
    if (checkEnded_) checkEnded_(checked);
    // A check cut short found nothing.
    if (!stop.stop_requested() && (checked || !checked.error().is(ErrorKind::aborted))) {
      noticeDamage(checked);
    }
  });
}

Result<void> CatalogStore::checkPages(std::stop_token stop) {
  // The check reads every page, minutes of a large catalog: a swap (whose full the 1C side
  // waits for on its call) or a stop ends it at once rather than waiting for it.
  bool checking = false;
  auto db = openCatalogDB(path_, Layout::asOpenedBefore, Access::readOnly, [&] {
    if (checking && whileChecking_) whileChecking_(stop);
    return !stop.stop_requested();
  });
  // A check that cannot open a connection of its own finds nothing; lookups meet what they meet.
  if (!db) return {};
  Result<void> checked;
  {
    std::stop_callback interrupt(stop, [&db] { db->interrupt(); });
    checking = true;
    checked = quickCheck(*db);
    checking = false;
  }
  (void)db->close();
  return checked;
}

void CatalogStore::stopWarming() {
  std::jthread ended;
  {
    sync::Lock guard(warmMu_);
    ended = std::move(warm_);
  }
}

catalogdb::Status CatalogStore::Status() {
  SharedHold lock(mu_);
  catalogdb::Status status;
  status.Path = path_;
  if (!db_) {
    status.LastError = retryNote_;
    return status;
  }
  sqlite::Database& db = db_->reader;
  status.Ready = metaValue(db, "ready") == "1";
  {
    sync::Lock known(damageMu_);
    status.LastError = standIn_ ? retryNote_ : damage_;
  }
  status.Source = metaValue(db, "source");
  status.Configuration = metaValue(db, "configuration");
  status.LastFullSyncAt = metaValue(db, "last_full_sync_at");
  status.LastDeltaSyncAt = metaValue(db, "last_delta_sync_at");
  status.LastSuccessfulSyncAt = metaValue(db, "last_successful_sync_at");
  if (status.LastError.empty()) {
    if (std::optional<PutBack> owed = owedFull(path_)) status.LastError = owed->describe();
  }
  if (status.LastError.empty()) status.LastError = metaValue(db, "last_error");
  status.SnapshotRevision = revisionNumber(metaValue(db, "snapshot_revision"));
  status.CurrentRevision = revisionNumber(metaValue(db, "current_revision"));
  if (std::optional<RowCounts> counts = knownCounts()) {
    status.ProductCount = counts->products;
    status.BarcodeCount = counts->barcodes;
  }
  return status;
}

std::string CatalogStore::SourceKey() {
  SharedHold lock(mu_);
  if (!db_) return "";
  return metaValue(db_->reader, "source_key");
}

void CatalogStore::SetError(std::string_view message) {
  SharedHold lock(mu_);
  WriteTurn turn(*this);
  if (!db_) return;
  // Cut on a character boundary so the stored text stays valid UTF-8.
  std::string_view kept = text::trim(text::cutUtf8(message, kMaxErrorBytes));
  auto tx = db_->writer.begin();
  if (!tx) return;
  if (auto written = setMeta(db_->writer, "last_error", kept); !written) return;
  (void)tx->commit();
}

}  // namespace scanlume::catalogdb
