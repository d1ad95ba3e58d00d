#include "internal/catalogdb/catalog_store.h"

#include <filesystem>
#include <mutex>

#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/files/files.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

constexpr size_t kMaxErrorBytes = 1000;

std::int64_t count(sqlite::Database& db, std::string_view sql) {
  auto rows = db.query(sql);
  if (!rows) return 0;
  auto more = rows->next();
  if (!more || !*more) return 0;
  return rows->int64(0);
}

}  // namespace

Result<std::unique_ptr<CatalogStore>> OpenCatalog(std::string path, CatalogOptions options) {
  if (text::trim(path).empty()) return fail("catalog path is empty");
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    if (auto made = files::ensureDir(folder, 0755); !made) return fail(made.error());
  }
  auto db = CatalogStore::openConnections(path);
  if (!db) return fail(db.error());
  return std::unique_ptr<CatalogStore>(
      new CatalogStore(std::move(path), std::move(*db), std::move(options)));
}

Result<CatalogStore::Connections> CatalogStore::openConnections(const std::string& path) {
  auto writer = openCatalogDB(path);
  if (!writer) return fail(writer.error());
  auto reader = openReader(path);
  if (!reader) {
    (void)writer->close();
    return fail(reader.error());
  }
  return Connections{std::move(*writer), std::move(*reader)};
}

Result<sqlite::Database> CatalogStore::openReader(const std::string& path) {
  auto reader = sqlite::Database::open(path);
  if (!reader) return fail(reader.error());
  // Lookups read a few pages each from a file the page cache already holds; mapping it saves
  // a system call per page.
  for (std::string_view pragma : {"PRAGMA query_only=ON", "PRAGMA mmap_size=1073741824"}) {
    if (auto applied = reader->exec(pragma); !applied) {
      (void)reader->close();
      return fail(applied.error());
    }
  }
  return std::move(*reader);
}

Result<sqlite::Database> CatalogStore::takeReader() {
  {
    std::lock_guard lock(readersMu_);
    if (!idleReaders_.empty()) {
      sqlite::Database reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return reader;
    }
  }
  return openReader(path_);
}

void CatalogStore::returnReader(sqlite::Database reader) {
  std::lock_guard lock(readersMu_);
  idleReaders_.push_back(std::move(reader));
}

void CatalogStore::dropReaders() {
  std::lock_guard lock(readersMu_);
  for (sqlite::Database& reader : idleReaders_) (void)reader.close();
  idleReaders_.clear();
}

CatalogStore::CatalogStore(std::string path, Connections db, CatalogOptions options)
    : path_(std::move(path)),
      clock_(options.clock ? options.clock : &clock::systemClock()),
      swapFault_(std::move(options.swapFault)),
      db_(std::move(db)) {}

CatalogStore::~CatalogStore() {
  (void)Close();
}

scanlume::Status CatalogStore::Close() {
  std::unique_lock lock(mu_);
  if (!db_) return {};
  dropReaders();
  scanlume::Status closed = db_->writer.close();
  scanlume::Status readerClosed = db_->reader.close();
  db_.reset();
  return closed ? readerClosed : closed;
}

catalogdb::Status CatalogStore::Status() {
  std::shared_lock lock(mu_);
  catalogdb::Status status;
  status.Path = path_;
  if (!db_) return status;
  sqlite::Database& db = db_->reader;
  status.Ready = metaValue(db, "ready") == "1";
  status.Source = metaValue(db, "source");
  status.Configuration = metaValue(db, "configuration");
  status.LastFullSyncAt = metaValue(db, "last_full_sync_at");
  status.LastDeltaSyncAt = metaValue(db, "last_delta_sync_at");
  status.LastSuccessfulSyncAt = metaValue(db, "last_successful_sync_at");
  status.LastError = metaValue(db, "last_error");
  status.SnapshotRevision = revisionNumber(metaValue(db, "snapshot_revision"));
  status.CurrentRevision = revisionNumber(metaValue(db, "current_revision"));
  status.ProductCount = count(db, "SELECT COUNT(*) FROM products");
  status.BarcodeCount = count(db, "SELECT COUNT(*) FROM barcodes");
  return status;
}

std::string CatalogStore::SourceKey() {
  std::shared_lock lock(mu_);
  if (!db_) return "";
  return metaValue(db_->reader, "source_key");
}

void CatalogStore::SetError(std::string_view message) {
  std::shared_lock lock(mu_);
  std::lock_guard write(writeMu_);
  if (!db_) return;
  // Cut on a character boundary so the stored text stays valid UTF-8.
  std::string_view kept = text::trim(text::cutUtf8(message, kMaxErrorBytes));
  auto tx = db_->writer.begin();
  if (!tx) return;
  if (auto written = setMeta(db_->writer, "last_error", kept); !written) return;
  (void)tx->commit();
}

}  // namespace scanlume::catalogdb
