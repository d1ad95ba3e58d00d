#pragma once

// A catalog database: one SQLite file (schema version 6) holding a store's products with their
// variants, barcodes, prices, stocks, packages, images and attributes, plus its sync state.
// Full snapshots are built beside the live file and swapped in; deltas are applied in place,
// once each; lookups answer scanned barcodes.
//
// Locking: one reader-writer lock per store guards its file handles: Close and the moment of a
// swap take it alone, every other operation shares it. A swap opens the new file beside the live
// one first, so lookups keep being answered from the old file until the new one is open. Writes
// (SetError, ApplyChanges, PruneAcknowledged, ApplyPriceTypes) take turns on the store's writer
// connection, each in one transaction. Lookup, Status and SourceKey read through read-only
// connections and, under write-ahead logging, see a committed state while a write is in progress,
// never a half-applied one: a lookup sees every write that was committed before it began. An
// export reads through a read-only connection of its own in one read transaction, so neither
// lookups nor writers wait for it. A snapshot under construction works on its own file and takes no
// lock of the store; build at most one snapshot per store at a time.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api2/records.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/writer_first_mutex.h"
#include "internal/clock/clock.h"
#include "internal/clock/deadline.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/sqlitedriver/database.h"
#include "internal/sync/mutex.h"
#include "internal/sys/fd.h"

namespace scanlume::catalogdb {

// The answer for one barcode; everything empty or false when it is not found.
struct LookupResult {
  bool Found = false;
  bool PriceFound = false;  // price_found set and a retail price stored
  std::string Name;
  std::string Unit;         // the variant's unit, else the product's base unit
  std::string RetailPrice;  // decimal text, only when PriceFound
  bool SecondPriceFound = false;
  std::string SecondPrice;
  bool StockFound = false;
  std::string Stock;
  std::string PhotoSHA256;  // of the product's first image by sort order, "" when none
  std::string PhotoMIME;

  friend bool operator==(const LookupResult&, const LookupResult&) = default;
};

// The catalog's state as its users report it (JSON keys in this order).
struct Status {
  std::string Path;
  bool Ready = false;
  std::int64_t ProductCount = 0;
  std::int64_t BarcodeCount = 0;
  std::int64_t SnapshotRevision = 0;
  std::int64_t CurrentRevision = 0;
  std::string Source;
  std::string Configuration;
  std::string LastFullSyncAt;
  std::string LastDeltaSyncAt;
  std::string LastSuccessfulSyncAt;
  std::string LastError;

  static constexpr auto jsonFields() {
    using json::field;
    return json::fields(field("path", &Status::Path), field("ready", &Status::Ready),
                        field("product_count", &Status::ProductCount),
                        field("barcode_count", &Status::BarcodeCount),
                        field("snapshot_revision", &Status::SnapshotRevision),
                        field("current_revision", &Status::CurrentRevision),
                        field("source", &Status::Source),
                        field("configuration", &Status::Configuration),
                        field("last_full_sync_at", &Status::LastFullSyncAt),
                        field("last_delta_sync_at", &Status::LastDeltaSyncAt),
                        field("last_successful_sync_at", &Status::LastSuccessfulSyncAt),
                        field("last_error", &Status::LastError));
  }
};

// Rows of the catalog's tables; attributes counts those of products and of variants together.
struct RowCounts {
  std::int64_t products = 0;
  std::int64_t barcodes = 0;
  std::int64_t variants = 0;
  std::int64_t stocks = 0;
  std::int64_t prices = 0;
  std::int64_t packages = 0;
  std::int64_t images = 0;
  std::int64_t attributes = 0;

  friend bool operator==(const RowCounts&, const RowCounts&) = default;
};

// The manager's two price-type slots kept beside the catalog data (catalog_meta keys
// manager_price_slots_initialized and manager_price_type_{1,2}_{id,name}).
struct PriceSlots {
  bool initialised = false;  // the stored mark is exactly "1"
  std::string price_type_1_id{};
  std::string price_type_1_name{};
  std::string price_type_2_id{};
  std::string price_type_2_name{};

  friend bool operator==(const PriceSlots&, const PriceSlots&) = default;
};

// The file operations of a snapshot swap, in the order they may run.
enum class SwapStep {
  awaitWriters,       // another program writing the catalog holds the move turn (see live_file.h)
  moveLiveAside,      // rename P to P.last-good
  moveNextIntoPlace,  // rename P.next to P
  openNew,            // open the new P
  restoreLive,        // rename P.last-good back to P (also at an open that puts it back)
  reopenLive,         // open the restored P
  syncFolder,         // make the renames durable; the swap is done once this has succeeded
  removeReplaced,     // delete the file the swap before replaced, once the store is free
};

class CatalogStore;
class SnapshotStaging;
struct LiveFileSeams;
class Unusable;

// Which opener a store is. The owner of the live file (the one program that serves the catalog:
// the connector for DataHub/catalog.db, the sync worker for its own file) settles which file is
// live before it opens it (see live_file.h), creates it when missing, brings its layout up to
// date, swaps snapshots in and gives a file found damaged in use way to P.last-good. Any other
// opener (the manager core, tools) takes the live file as it finds it: a missing, empty,
// damaged or foreign file is an error, and nothing is renamed, replaced or created; a reader
// opens it for reading only.
enum class OpenerRole { owner, writer, reader };

struct CatalogOptions {
  // Time for the stored time stamps; the machine's clock when null.
  clock::Clock* clock = nullptr;
  OpenerRole role = OpenerRole::owner;
  // Test seam: asked before each file operation of a swap; an error fails that step as the
  // platform would (Windows refuses to rename a file that another process holds open, a sync
  // of the folder fails on an I/O error).
  std::function<Result<void>(SwapStep)> swapFault{};
  // Test seam: makes the renames in the catalog's folder durable; files::fsyncDir when empty.
  std::function<Result<void>(const std::filesystem::path&)> folderSync{};
  // A file that cannot be opened gives a closed store rather than an error: it opens the file
  // again with back-off (1 s, doubling up to 30 s, on the clock above) until that succeeds or
  // the store is closed, and its status says so meanwhile. A swap whose file could not be
  // opened again does the same, with or without this.
  bool retryOpen = false;
  // Lookups read the file's pages through one map of the process, loaded ahead after each open
  // (see sqlite::SharedMap), rather than each reader mapping the file on its own: for the one
  // store that serves a file for as long as its process runs. The map's descriptor is closed
  // with the store, and closing any descriptor of a file drops every lock of the process on
  // it, those of another store on the same file included; a store opened for one request
  // leaves this off.
  bool sharedMap = true;
  // Called on the retrying thread, with no lock of the store held, each time a retry has
  // opened the file: whatever failed on the closed store at its start can be done now.
  std::function<void(CatalogStore&)> onOpened{};
  // Test and benchmark seams on the check of the file's pages that follows each open of the
  // live file: `whileChecking` is called on the check's thread again and again while the check
  // runs, with the token that ends it; `checkEnded` once the check has ended, with its outcome
  // (an error of kind aborted when a swap or a stop ended it, none when it could not begin).
  std::function<void(std::stop_token)> whileChecking{};
  std::function<void(const Result<void>&)> checkEnded{};
};

// What a lookup does on a store that is closed while it opens its file again (see
// CatalogOptions::retryOpen): fail at once, or wait for that open, as long as an attempt is
// under way or due within the open's own deadline and no longer than that deadline in all.
enum class WhileOpening { fail, wait };

// A catalog being built in the file beside the live one (its path with ".next" added). One
// owner calls its operations, one at a time.
class CatalogSnapshot {
 public:
  CatalogSnapshot(const CatalogSnapshot&) = delete;
  CatalogSnapshot& operator=(const CatalogSnapshot&) = delete;
  // Closes the file; an abandoned snapshot's file stays until the next BeginSnapshot or Abort.
  ~CatalogSnapshot();

  // Writes the items in one transaction; the first bad item rolls the whole page back with
  // "snapshot item=%d external_id=%s: %w". The rows are staged and reach the file's tables in
  // key order at Finalize.
  Result<void> ApplyPage(const std::vector<api2::Product>& items);
  // Products written by committed pages.
  std::int64_t Count() const { return seen_; }
  // Marks the file complete and ready, records the source and revisions, raises every product
  // revision below the snapshot revision to it, then closes the file. On failure the file
  // stays open for Abort.
  Result<void> Finalize(std::string_view sourceKey, std::string_view source,
                        std::string_view configuration, std::int64_t snapshotRevision,
                        std::int64_t currentRevision, std::string_view lastFullSyncAt);
  // Closes and deletes the snapshot's files; does nothing once the snapshot is live.
  void Abort();

 private:
  friend class CatalogStore;
  CatalogSnapshot(std::string path, sqlite::Database db, std::unique_ptr<SnapshotStaging> staging,
                  clock::Clock& clock);

  std::string path_;
  std::optional<sqlite::Database> db_;
  std::unique_ptr<SnapshotStaging> staging_;
  clock::Clock* clock_;
  std::int64_t seen_ = 0;
  RowCounts counts_{};  // of the finished file
  bool finalized_ = false;
  bool live_ = false;
};

class CatalogStore {
 public:
  CatalogStore(const CatalogStore&) = delete;
  CatalogStore& operator=(const CatalogStore&) = delete;
  ~CatalogStore();

  const std::string& path() const { return path_; }

  // Closes the file; later operations find the store closed. A second Close does nothing.
  Result<void> Close();

  // Never fails: a closed store reports its path only; unreadable values stay zero. The counts
  // come from Counts.
  catalogdb::Status Status();
  // The rows of every table as the last committed write of this store left them, in constant
  // time: counted once, at the first call after the file was opened, and then kept as it
  // changes (a swapped-in snapshot brings its own). Writes of other processes are not seen;
  // they change prices and meta keys only. Absent when the store is closed or the file cannot
  // be counted.
  std::optional<RowCounts> Counts();
  // Meta source_key, "" when missing or closed.
  std::string SourceKey();
  // Stores the message (first 1000 bytes, trimmed) as last_error; failures are not reported.
  void SetError(std::string_view message);

  // A blank barcode or a catalog that is not ready is a plain miss; fails only when the store
  // is closed ("catalog database is closed") or the query fails.
  Result<LookupResult> Lookup(std::string_view barcode,
                              WhileOpening whileOpening = WhileOpening::fail);

  // Starts a fresh snapshot file beside the live one; the live file is not touched.
  Result<std::unique_ptr<CatalogSnapshot>> BeginSnapshot();
  // Swaps a finalized snapshot in for the live file, holding the store alone only for the
  // renames and the switch of files; the old file's map and the file the swap before had kept
  // as P.last-good are let go in the background once lookups run again. It returns once the
  // renames are on disk (the folder synced): when that sync fails, the new file stays live and
  // the sync's error is returned and logged, since a power cut could still undo the swap. On
  // failure the old file is
  // put back and reopened; when either fails too (a disk turned read-only) the store is closed
  // and opens the live path again with back-off (see CatalogOptions::retryOpen), which puts the
  // old file back first once the disk allows.
  Result<void> ActivateSnapshot(CatalogSnapshot* snapshot);

  // Whether the catalog was put back from an older copy (when its file was found damaged) and
  // no full catalog has landed since: deltas are refused until one does, and the status says so.
  bool FullOwed() const;

  // Applies one delta batch in one transaction, in order of revision: a change already marked
  // as applied is skipped, one not newer than the product's recorded revision is only marked.
  // current_revision rises to currentRevision, never falls.
  Result<void> ApplyChanges(const std::vector<api2::Product>& items, std::int64_t currentRevision);
  // Drops the applied-change markers of changes the source confirmed.
  Result<void> PruneAcknowledged(const std::vector<api2::AckItem>& items);

  // Derives every variant's main price from its stored price of the first price type (when
  // given) and its second price from the second (cleared when that is blank), ignoring case.
  Result<void> ApplyPriceTypes(std::string_view priceType1ID, std::string_view priceType2ID);
  // The manager's price slots and price types, each within the caller's time limit: once it has
  // passed, no further step starts and a wait for another process's write lock ends, with
  // "context deadline exceeded".
  // The manager's price-type slots; a closed store, unreadable keys or a passed limit give empty
  // values.
  PriceSlots PriceTypeSlots(const clock::Deadline& deadline);
  // Writes the four values (trimmed) and marks the slots initialised, in one transaction.
  Result<void> SavePriceTypeSlots(const clock::Deadline& deadline, const PriceSlots& slots);
  // Each distinct non-blank price type id of the variant prices with its greatest name (and no
  // code), ordered by lower-cased name, then lower-cased id; an empty catalog gives an empty
  // list.
  Result<std::vector<api2::PriceType>> PriceTypes(const clock::Deadline& deadline);

  // Every product ordered by external_id, with all its rows, as one consistent state, handed to
  // `visit` a page of at most pageSize products at a time (it may move them out); an error of
  // visit ends the export with that error. Lookups and writes keep running while it reads, so
  // a catalog of any size is exported in the memory of one page; a snapshot swap or a reopen
  // waits until it ends, so visit must not swap, reopen or close this store.
  using ExportVisitor = std::function<Result<void>(std::vector<api2::Product>& page)>;
  Result<void> ExportPages(std::int64_t pageSize, const ExportVisitor& visit);
  // The same, all pages in one list.
  Result<std::vector<api2::Product>> ExportAll();

 private:
  // The open file: the writer connection, the read-only reader connection for the status, and
  // the map through which every reader of the store reads the file's pages.
  struct Connections {
    // Another program's writer: its turn (see live_file.h), let go after the connections.
    sys::Fd writerTurn{};
    std::shared_ptr<sqlite::SharedMap> map;
    sqlite::Database writer;
    sqlite::Database reader;
  };
  // Readers read through `map` when there is one (see sqlite::SharedMap::preload).
  static Result<Connections> openConnections(const std::string& path, Layout layout, Access access,
                                             std::shared_ptr<sqlite::SharedMap> map);
  // Opens the live file as a store's start does (see OpenCatalog): the file a cut swap left
  // under P.last-good is put back first, and so is it in place of a live file that holds
  // nothing or cannot be read as a database (see live_file.h).
  static Result<Connections> openLive(const std::string& path,
                                      std::shared_ptr<sqlite::SharedMap> map,
                                      const LiveFileSeams& seams);
  // The live file as the role opens it: the owner through openLive, anyone else as it is.
  static Result<Connections> openAs(OpenerRole role, const std::string& path,
                                    std::shared_ptr<sqlite::SharedMap> map,
                                    const LiveFileSeams& seams);
  LiveFileSeams seams() const;
  Access access() const;
  // A map for a file's readers when `shared` (CatalogOptions::sharedMap); null otherwise, or
  // when the library cannot take one.
  static std::shared_ptr<sqlite::SharedMap> newMap(bool shared);
  static Result<sqlite::Database> openReader(const std::string& path,
                                             const std::shared_ptr<sqlite::SharedMap>& map,
                                             Access access);

  // Lookups run side by side, each on a read-only connection taken from this pool (opened on
  // demand); the pool is emptied whenever the file handles change, under the exclusive lock.
  // A reader keeps its read transaction from one lookup to the next: starting and ending one
  // takes the file's shared locks, which every lookup would otherwise queue on. It starts a new
  // one when a write of this store has finished since (writeGeneration_), when the write-ahead
  // log has moved (another process committed; unknown counts as moved), and in any case once
  // its own is older than kReaderSnapshotAge (a long-held one would keep the log from being
  // started over).
  struct Reader {
    sqlite::Database db;
    // The statements of a lookup, compiled at the reader's first use; ended before its
    // connection (declared after it).
    std::optional<sqlite::Statement> lookup{};
    std::optional<sqlite::Statement> readiness{};
    bool inSnapshot = false;
    // Whether the catalog in the reader's snapshot is ready, read as the snapshot begins: it
    // cannot change within one.
    bool ready = false;
    std::uint64_t generation = 0;
    std::optional<sqlite::LogPosition> log{};
    std::chrono::steady_clock::time_point since{};
    // The thread that returned it last.
    std::thread::id lastThread{};
  };
  static constexpr auto kReaderSnapshotAge = std::chrono::milliseconds(100);
  // Idle readers, in stripes chosen by the calling thread: lookups on different threads then
  // neither queue on one lock nor pass its cache line from core to core, and a thread finds the
  // reader it used last in its own stripe. A thread whose stripe is empty takes one from another
  // before it opens a new one, so there are no more readers than lookups ever ran at once.
  struct alignas(64) ReaderStripe {
    sync::Mutex mu;
    std::vector<std::unique_ptr<Reader>> idle GUARDED_BY(mu);
  };
  static constexpr std::size_t kReaderStripes = 16;
  ReaderStripe& stripeOfThisThread();
  Result<std::unique_ptr<Reader>> takeReader() REQUIRES_SHARED(mu_);
  void returnReader(std::unique_ptr<Reader> reader);
  void dropReaders();
  // Ends a reader's statements and connection (and with it its read transaction).
  static void closeReader(Reader& reader);
  Result<void> freshSnapshot(Reader& reader);
  static Result<bool> readsReady(Reader& reader);
  static Result<LookupResult> lookupOn(Reader& reader, std::string_view barcode);
  static void endSnapshot(Reader& reader);
  // Idle readers let go of their read transactions, so the write-ahead log can be checkpointed
  // and started over.
  void endIdleSnapshots();
  // After a write, with the readers' snapshots of before it let go: copies the write-ahead log
  // into the file. Lookups run on through the write, so the automatic checkpoint at its commit
  // always finds one of them holding the state before it and stops one commit short; without
  // this the log would never be started over and would grow with every write.
  void checkpointLog() REQUIRES(writeMu_) REQUIRES_SHARED(mu_);

  // A write's turn on the writer connection: idle readers let go of their snapshots first, and
  // once the write is over every reader starts a new one at its next lookup.
  class SCOPED_CAPABILITY WriteTurn {
   public:
    explicit WriteTurn(CatalogStore& store) ACQUIRE(store.writeMu_) REQUIRES_SHARED(store.mu_);
    ~WriteTurn() RELEASE();
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;

   private:
    CatalogStore& store_;
    sync::Lock guard_;
  };

  friend Result<std::unique_ptr<CatalogStore>> OpenCatalog(std::string path,
                                                           CatalogOptions options);
  CatalogStore(std::string path, std::optional<Connections> db, CatalogOptions options);

  Result<void> swapStep(SwapStep step) const;
  // Makes the renames of a swap durable; logs a failure.
  Result<void> syncFolder() const;
  // The renames and opens of a swap, under the exclusive lock. When the file put back under the
  // live path could not be opened again, says why: it is to be tried again later.
  // The new file is opened with `map`, loaded beforehand. The old file's map comes back in
  // `oldMap`, to be let go once the lock is free: unmapping a large file takes a while.
  Result<void> swapFiles(CatalogSnapshot& snapshot, std::shared_ptr<sqlite::SharedMap> map,
                         std::shared_ptr<sqlite::SharedMap>& oldMap,
                         std::optional<Error>& reopenFailure) REQUIRES(mu_);
  // Opens the file under the live path again.
  Result<void> reopen(Layout layout) REQUIRES(mu_);
  // Closes whatever files the store has open (the live file or a stand-in).
  Result<void> closeFiles() REQUIRES(mu_);

  // Opening the live file again after a failed open: the first attempt after `delay`, then with
  // the delay doubled each time, until one succeeds, a swap puts a file in place, or the store
  // is closed.
  static constexpr std::chrono::seconds kFirstRetry{1};
  static constexpr std::chrono::seconds kLastRetry{30};
  void startRetry(Error cause, std::chrono::seconds delay);
  // While the owner opens the live file again, the catalog that lies whole beside it (under the
  // live path or as P.last-good, where a swap the disk refused left it) serves lookups, read
  // only, rather than every scan waiting for the open and failing.
  void openStandIn();
  void noteRetry(const Error& cause, std::chrono::seconds delay);
  void stopRetry();
  void retryOpen(std::stop_token stop, Error cause, std::chrono::seconds delay);
  // The retry's progress, for lookups that wait for it: whether one runs, whether an attempt is
  // under way and when the next is due.
  void noteAttempt(bool retrying, bool attempting, clock::SteadyTime next = {});
  // With mu_ not held: waits until the retry has opened the file or cannot within the open
  // deadline (see WhileOpening).
  void waitForOpen() EXCLUDES(mu_);

  // After a write (writeMu_ held): the writer connection's counts, when they are known.
  void keepCounts() REQUIRES(writeMu_) REQUIRES_SHARED(mu_);
  // Counts, with mu_ held.
  std::optional<RowCounts> knownCounts() REQUIRES_SHARED(mu_);
  // The counts of the file just put in place (mu_ held alone): those given, or unknown.
  void resetCounts(std::optional<RowCounts> counts) REQUIRES(mu_);

  // Lets what a swap replaced go on a thread of its own: the old file's map and, unless the
  // swap fault says otherwise, the file the swap before had kept (under `retired`). Unmapping
  // a large file and freeing its blocks take the kernel a quarter to half a second and more;
  // neither lookups nor the swap's caller wait for that. The next swap and Close wait for it.
  void startDisposal(std::shared_ptr<sqlite::SharedMap> oldMap, std::string retired);
  void waitForDisposal();

  // A damaged page met in use (`result` failed with ErrorKind::damaged): on a thread of its own,
  // a second look (see confirmUnusable) decides; damage it confirms the status says, and the
  // owner gives the file way to P.last-good, as an open would.
  template <class T>
  const Result<T>& noticeDamage(const Result<T>& result) {
    if (!result && result.error().is(ErrorKind::damaged)) noteDamage(result.error());
    return result;
  }
  void noteDamage(const Error& cause);
  void repairIfDamaged(const Error& cause);
  void replaceDamaged(const Unusable& evidence);
  void stopRepair();

  // Has the pages of the file just opened put in place in its map on a thread of its own, so
  // that the first lookups after a start do not fault a large file in page by page; then, for
  // the owner, has SQLite check the file's pages, damage found noted as in use.
  void startWarming(std::shared_ptr<sqlite::SharedMap> map);
  // The check of the file's pages, on the warming thread; ended at once by `stop`.
  Result<void> checkPages(std::stop_token stop);
  // Stops that and waits for it: a swap lets the old file's map go only once nothing holds it.
  void stopWarming();

  std::string path_;
  const OpenerRole role_;
  clock::Clock* clock_;
  std::function<Result<void>(SwapStep)> swapFault_;
  std::function<Result<void>(const std::filesystem::path&)> folderSync_;
  const bool sharedMap_;
  // One swap, reopen or export at a time: the first two rename or open the files.
  sync::Mutex fileMu_;
  WriterFirstMutex mu_;
  // Close was called: nothing opens the file again.
  bool closed_ GUARDED_BY(mu_) = false;
  // Why the store is closed and when it tries again, while it does.
  std::string retryNote_ GUARDED_BY(mu_);
  sync::Mutex writeMu_;  // one writer at a time on db_->writer
  // Absent once closed or after a failed swap.
  std::optional<Connections> db_ GUARDED_BY(mu_);
  // db_ holds read-only connections on a stand-in (see openStandIn), at readPath_; the live
  // file is still to be opened.
  bool standIn_ GUARDED_BY(mu_) = false;
  std::string readPath_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> writeGeneration_{0};
  std::array<ReaderStripe, kReaderStripes> readerStripes_;
  sync::Mutex countsMu_;
  // Of the file open now; unknown until first asked for.
  std::optional<RowCounts> counts_ GUARDED_BY(countsMu_);
  std::function<void(CatalogStore&)> onOpened_;
  const std::function<void(std::stop_token)> whileChecking_;
  const std::function<void(const Result<void>&)> checkEnded_;
  sync::Mutex openMu_;
  std::condition_variable_any openChanged_;
  bool retrying_ GUARDED_BY(openMu_) = false;
  bool attempting_ GUARDED_BY(openMu_) = false;
  clock::SteadyTime nextAttempt_ GUARDED_BY(openMu_){};
  sync::Mutex retryMu_;  // never held by the thread
  std::jthread retry_ GUARDED_BY(retryMu_);
  sync::Mutex warmMu_;  // the same for the warming thread
  std::jthread warm_ GUARDED_BY(warmMu_);
  sync::Mutex disposeMu_;  // and for the disposal thread
  std::jthread dispose_ GUARDED_BY(disposeMu_);
  // Why the open file is known to be damaged, for the status; cleared when it is replaced.
  sync::Mutex damageMu_;
  std::string damage_ GUARDED_BY(damageMu_);
  sync::Mutex repairMu_;  // and for the thread that replaces a damaged file
  bool repairing_ GUARDED_BY(repairMu_) = false;
  std::jthread repair_ GUARDED_BY(repairMu_);
};

// Opens the catalog at path as its role says (see OpenerRole). A blank path fails with
// "catalog path is empty". The owner creates the folder and the file when missing and upgrades
// it. A missing file beside a P.last-good is what a power cut between a swap's two renames
// leaves: the owner puts the last-good file back under the path (and logs it) before the open,
// and a finished P.next is left for the next snapshot to replace. So is it in place of a file
// that holds nothing or cannot be read as a catalog, which is kept as a damaged copy (see
// live_file.h).
Result<std::unique_ptr<CatalogStore>> OpenCatalog(std::string path, CatalogOptions options = {});

}  // namespace scanlume::catalogdb
