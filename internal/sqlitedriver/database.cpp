#include "internal/sqlitedriver/database.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/json/json.h"
#include "internal/sqlitedriver/library.h"
#include "internal/text/time.h"

namespace scanlume::sqlite {
namespace {

// Every call on a connection is made under its own lock here (Connection::mutex): the library's
// lock per connection would be taken a second time on each of them, a dozen times per lookup.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
constexpr int kExistingFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr std::size_t kMaxLibraryText = 1 << 20;
constexpr std::size_t kMaxCachedStatements = 128;
constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);  // as the pragma below says
constexpr auto kBusyPoll = std::chrono::milliseconds(1);
constexpr const char* kPragmas[] = {
    "PRAGMA foreign_keys=ON",
    "PRAGMA busy_timeout=5000",
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=FULL",
};

// Texts the library hands out by pointer are copied, bounded, at once.
std::string copyText(const char* text) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, kMaxLibraryText));
}

std::unexpected<Error> codeError(const Api& api, int code, sqlite3* db) {
  const int primary = code & 0xff;
  // Damaged bytes read the same on every try; a failed read or write of the disk may not. The
  // library reports a read that gave no bytes as damage too: either is for a second look to
  // confirm before anything acts on it.
  ErrorKind kind = ErrorKind::none;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) kind = ErrorKind::damaged;
  if (primary == SQLITE_IOERR) kind = ErrorKind::unavailable;
  if (primary == SQLITE_INTERRUPT) kind = ErrorKind::aborted;
  return fail(fmt::format("sqlite code {}: {}", code, copyText(api.errmsg(db))), kind);
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const Api& api, sqlite3* db, std::shared_ptr<SharedMap> map)
      : api(api), db(db), map(std::move(map)) {}
  ~Connection() { close(); }

  Result<std::unique_ptr<Statement>> compile(std::string_view sql) REQUIRES(mutex) {
    if (closed) return fail("sqlite connection is closed");
    sqlite3_stmt* handle = nullptr;
    if (auto compiled = compileHandle(sql, handle); !compiled) return fail(compiled.error());
    return std::unique_ptr<Statement>(new Statement(shared_from_this(), handle, std::string(sql)));
  }

  Result<void> compileHandle(std::string_view sql, sqlite3_stmt*& handle) {
    if (sql.size() > INT_MAX) return fail("sqlite statement is too long");
    const int rc = api.prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &handle, nullptr);
    if (rc != SQLITE_OK) {
      if (handle != nullptr) api.finalize(handle);
      handle = nullptr;
      return codeError(api, rc, db);
    }
    if (handle == nullptr) return fail("sqlite statement is empty");
    return {};
  }

  // The statement for sql, compiled once and kept; a one-off one when the kept one is in use by
  // open rows or the cache is full.
  struct Lease {
    Statement* statement = nullptr;
    std::unique_ptr<Statement> owned;
  };

  Result<Lease> lease(std::string_view sql) REQUIRES(mutex) {
    if (closed) return fail("sqlite connection is closed");
    if (auto found = cache.find(sql); found != cache.end()) {
      if (!found->second->busy_) return Lease{found->second.get(), nullptr};
    } else if (cache.size() < kMaxCachedStatements) {
      auto compiled = compile(sql);
      if (!compiled) return fail(compiled.error());
      Statement* statement = compiled->get();
      cache.emplace(std::string(sql), std::move(*compiled));
      return Lease{statement, nullptr};
    }
    auto compiled = compile(sql);
    if (!compiled) return fail(compiled.error());
    Statement* statement = compiled->get();
    return Lease{statement, std::move(*compiled)};
  }

  Result<ExecResult> exec(std::string_view sql, std::span<const Arg> args) {
    sync::RecursiveLock lock(mutex);
    auto lease = this->lease(sql);
    if (!lease) return fail(lease.error());
    return Statement::run(*lease->statement, args);
  }

  Result<Rows> query(std::string_view sql, std::span<const Arg> args) {
    sync::RecursiveLock lock(mutex);
    auto lease = this->lease(sql);
    if (!lease) return fail(lease.error());
    return Statement::open(lease->statement, std::move(lease->owned), args);
  }

  Result<void> close() {
    sync::RecursiveLock lock(mutex);
    if (closed) return {};
    closed = true;
    cache.clear();
    const int rc = api.close_v2 != nullptr ? api.close_v2(db) : api.close(db);
    if (rc != SQLITE_OK) return codeError(api, rc, db);
    return {};
  }

  // Waits for another connection's lock: tries again every millisecond for up to the busy
  // timeout. The library's own schedule sleeps up to 100 ms between tries, so behind a process
  // that writes transaction after transaction it seldom meets the short moment the lock is
  // free, and gives up with "database is locked" although the other side is making progress.
  static int waitForLock(void* context, int attempts) {
    auto* connection = static_cast<Connection*>(context);
    // The library waits only inside a call made under the connection's lock.
    connection->mutex.assertHeld();
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) connection->busySince = now;
    if (now - connection->busySince >= kBusyTimeout) return 0;
    if (connection->keepWaiting != nullptr && !(*connection->keepWaiting)()) return 0;
    std::this_thread::sleep_for(kBusyPoll);
    return 1;
  }

  // Between the library's steps of a statement: nonzero ends it (SQLITE_INTERRUPT).
  static int stopAsked(void* context) {
    return static_cast<Connection*>(context)->keepRunning() ? 0 : 1;
  }

  const Api& api;
  sqlite3* db;
  // The file system the file was opened with stays while the library may still use it: the
  // library closes the file only once every statement is finalized, and statements keep this
  // object.
  std::shared_ptr<SharedMap> map;
  sqlite3_file* mainFile = nullptr;  // the file as the map's file system opened it
  std::function<bool()> keepRunning;  // set before the library may ask it, then never changed
  // Set under the lock; read without it by whoever asks whether the database is open.
  std::atomic<bool> closed = false;
  std::chrono::steady_clock::time_point busySince GUARDED_BY(mutex);
  // The caller's say on a lock wait under way, while one is asked for (see TransactionOptions).
  const std::function<bool()>* keepWaiting GUARDED_BY(mutex) = nullptr;
  sync::RecursiveMutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Statement>, StringHash, std::equal_to<>> cache
      GUARDED_BY(mutex);
};

// ---- Statement

Statement::Statement(std::shared_ptr<Connection> connection, sqlite3_stmt* handle, std::string sql)
    : connection_(std::move(connection)), handle_(handle), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(std::move(other.connection_)),
      handle_(std::exchange(other.handle_, nullptr)),
      sql_(std::move(other.sql_)),
      closed_(std::exchange(other.closed_, true)),
      busy_(other.busy_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
    handle_ = std::exchange(other.handle_, nullptr);
    sql_ = std::move(other.sql_);
    closed_ = std::exchange(other.closed_, true);
    busy_ = other.busy_;
  }
  return *this;
}

Statement::~Statement() {
  close();
}

Result<void> Statement::close() {
  if (closed_) return {};
  closed_ = true;
  if (handle_ == nullptr) return {};
  sync::RecursiveLock lock(connection_->mutex);
  if (const int rc = connection_->api.finalize(std::exchange(handle_, nullptr)); rc != SQLITE_OK) {
    return fail(fmt::format("sqlite finalize code {}", rc));
  }
  return {};
}

Result<std::unique_lock<sync::RecursiveMutex>> Statement::start(std::span<const Arg> args,
                                                                ArgLifetime lifetime) {
  if (closed_) return fail("sqlite statement is closed");
  std::unique_lock lock(connection_->mutex);
  connection_->mutex.assertHeld();
  if (connection_->closed) return fail("sqlite statement is closed");
  if (busy_) return fail("sqlite statement is in use by open rows");
  if (handle_ == nullptr) {
    if (auto compiled = connection_->compileHandle(sql_, handle_); !compiled) {
      return fail(compiled.error());
    }
  }
  if (auto bound = bind(args, lifetime); !bound) return fail(bound.error());
  return lock;
}

Result<void> Statement::bind(std::span<const Arg> args, ArgLifetime lifetime) {
  const Api& api = connection_->api;
  const int expected = api.bind_parameter_count(handle_);
  if (static_cast<std::size_t>(expected) != args.size()) {
    return fail(
        fmt::format("sqlite bind count mismatch: expected={} got={}", expected, args.size()));
  }
  // An empty text must still bind as text, never as NULL: the library needs a non-null pointer.
  static const char kEmpty[] = "";
  // Texts made here (numbers, times) are always copied; the caller's own are copied only when
  // they may die before the statement is done with them. Bulk writes bind a great many.
  const auto bindBytes = [&](int index, std::string_view bytes, auto bindFn, bool callersOwn) {
    if (bytes.size() > INT_MAX) return SQLITE_TOOBIG;
    const bool keep = callersOwn && lifetime == ArgLifetime::wholeRun;
    return bindFn(handle_, index, bytes.empty() ? kEmpty : bytes.data(),
                  static_cast<int>(bytes.size()), keep ? SQLITE_STATIC : SQLITE_TRANSIENT);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const int rc = std::visit(
        [&](const auto& value) -> int {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return api.bind_null(handle_, index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return api.bind_int64(handle_, index, value);
          } else if constexpr (std::is_same_v<T, bool>) {
            return api.bind_int64(handle_, index, value ? 1 : 0);
          } else if constexpr (std::is_same_v<T, double>) {
            // Floats are stored as their shortest text ("0.1", "1e+06").
            return bindBytes(index, json::formatPlain(value), api.bind_text, false);
          } else if constexpr (std::is_same_v<T, TimePoint>) {
            return bindBytes(index, text::formatRfc3339Nano(value), api.bind_text, false);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            return bindBytes(index, value, api.bind_text, true);
          } else {
            static_assert(std::is_same_v<T, Blob>);
            if (value.bytes.empty()) return api.bind_null(handle_, index);
            return bindBytes(index, value.bytes, api.bind_blob, true);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return fail(fmt::format("sqlite bind code {}", rc));
  }
  return {};
}

Result<bool> Statement::step() {
  const Api& api = connection_->api;
  const int rc = api.step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (sqlite3* db = api.db_handle(handle_); db != nullptr) return codeError(api, rc, db);
  return fail(fmt::format("sqlite step code {}", rc));
}

void Statement::finishRun() {
  // Ending the run at once ends the statement's read of the file, so a finished reader never
  // holds up others. Without sqlite3_reset the statement is compiled afresh for its next run.
  if (handle_ == nullptr) return;
  if (connection_->api.reset != nullptr) {
    connection_->api.reset(handle_);
  } else {
    connection_->api.finalize(std::exchange(handle_, nullptr));
  }
}

Result<ExecResult> Statement::run(Statement& statement, std::span<const Arg> args) {
  auto lock = statement.start(args, ArgLifetime::wholeRun);
  if (!lock) return fail(lock.error());
  for (;;) {
    auto row = statement.step();
    if (!row) {
      statement.finishRun();
      return fail(row.error());
    }
    if (!*row) break;
  }
  const Api& api = statement.connection_->api;
  sqlite3* db = statement.connection_->db;
  ExecResult result{api.last_insert_rowid(db), api.changes(db)};
  statement.finishRun();
  return result;
}

Result<Rows> Statement::open(Statement* statement, std::unique_ptr<Statement> owned,
                             std::span<const Arg> args) {
  auto lock = statement->start(args, ArgLifetime::callOnly);
  if (!lock) return fail(lock.error());
  statement->busy_ = true;
  return Rows(statement, std::move(owned), std::move(*lock));
}

Result<ExecResult> Statement::execArgs(std::span<const Arg> args) {
  return run(*this, args);
}

Result<Rows> Statement::queryArgs(std::span<const Arg> args) {
  return open(this, nullptr, args);
}

// ---- Rows

Rows::Rows(Statement* statement, std::unique_ptr<Statement> owned,
           std::unique_lock<sync::RecursiveMutex> lock)
    : connection_(statement->connection_),
      statement_(statement),
      owned_(std::move(owned)),
      lock_(std::move(lock)) {}

Rows::Rows(Rows&& other) noexcept
    : connection_(std::move(other.connection_)),
      statement_(std::exchange(other.statement_, nullptr)),
      owned_(std::move(other.owned_)),
      lock_(std::move(other.lock_)),
      done_(other.done_) {}

Rows::~Rows() {
  close();
}

void Rows::close() {
  if (statement_ == nullptr) return;
  statement_->busy_ = false;
  statement_->finishRun();
  statement_ = nullptr;
  owned_.reset();
  if (lock_.owns_lock()) lock_.unlock();
}

Result<bool> Rows::next() {
  if (done_ || statement_ == nullptr) return false;
  auto row = statement_->step();
  if (!row) return fail(row.error());
  if (!*row) done_ = true;
  return *row;
}

int Rows::columnCount() const {
  return connection_->api.column_count(statement_->handle_);
}

std::vector<std::string> Rows::columns() const {
  std::vector<std::string> names;
  const int count = columnCount();
  names.reserve(count);
  for (int i = 0; i < count; ++i) {
    names.push_back(copyText(connection_->api.column_name(statement_->handle_, i)));
  }
  return names;
}

ColumnType Rows::type(int column) const {
  const int type = connection_->api.column_type(statement_->handle_, column);
  if (type >= SQLITE_INTEGER && type <= SQLITE_BLOB) return static_cast<ColumnType>(type);
  return ColumnType::Null;
}

std::int64_t Rows::int64(int column) const {
  return connection_->api.column_int64(statement_->handle_, column);
}

std::string_view Rows::text(int column) const {
  const Api& api = connection_->api;
  const auto* data = reinterpret_cast<const char*>(api.column_text(statement_->handle_, column));
  const int size = api.column_bytes(statement_->handle_, column);
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string_view Rows::blob(int column) const {
  const Api& api = connection_->api;
  const auto* data = static_cast<const char*>(api.column_blob(statement_->handle_, column));
  const int size = api.column_bytes(statement_->handle_, column);
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(size));
}

namespace {

// The library offers floats to us only as its own text rendering of them.
std::optional<double> parseFloat(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

double Rows::real(int column) const {
  switch (type(column)) {
    case ColumnType::Integer:
      return static_cast<double>(int64(column));
    case ColumnType::Float:
    case ColumnType::Text:
      return parseFloat(text(column)).value_or(0);
    default:
      return 0;
  }
}

Value Rows::value(int column) const {
  switch (type(column)) {
    case ColumnType::Integer:
      return int64(column);
    case ColumnType::Float:
      if (auto parsed = parseFloat(text(column))) return *parsed;
      return nullptr;
    case ColumnType::Text:
      return std::string(text(column));
    case ColumnType::Blob:
      return BlobValue{std::string(blob(column))};
    case ColumnType::Null:
      break;
  }
  return nullptr;
}

// ---- Transaction

Transaction::Transaction(std::shared_ptr<Connection> connection,
                         std::unique_lock<sync::RecursiveMutex> lock)
    : connection_(std::move(connection)), lock_(std::move(lock)) {}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::move(other.connection_)),
      lock_(std::move(other.lock_)),
      done_(std::exchange(other.done_, true)) {}

Transaction::~Transaction() {
  if (!done_) rollback();
}

Result<ExecResult> Transaction::execArgs(std::string_view sql, std::span<const Arg> args) {
  if (done_) return fail("transaction already completed");
  return connection_->exec(sql, args);
}

Result<Rows> Transaction::queryArgs(std::string_view sql, std::span<const Arg> args) {
  if (done_) return fail("transaction already completed");
  return connection_->query(sql, args);
}

Result<void> Transaction::finish(std::string_view sql) {
  done_ = true;
  auto finished = connection_->exec(sql, {});
  if (!finished && sql == "COMMIT") connection_->exec("ROLLBACK", {});
  lock_.unlock();
  if (!finished) return fail(finished.error());
  return {};
}

Result<void> Transaction::commit() {
  if (done_) return fail("transaction already completed");
  return finish("COMMIT");
}

Result<void> Transaction::rollback() {
  if (done_) return {};
  return finish("ROLLBACK");
}

// ---- Database

Database::Database(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
Database::Database(Database&&) noexcept = default;

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

Database::~Database() {
  close();
}

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  auto bound = api();
  if (!bound) return fail(bound.error());
  const Api& lib = **bound;
  if (path.find('\0') != std::string::npos) return fail("sqlite path contains a zero byte");
  sqlite3* db = nullptr;
  const char* vfs = options.sharedMap ? options.sharedMap->vfsName().c_str() : nullptr;
  const int flags = options.readOnly       ? kReadOnlyFlags
                    : options.existingOnly ? kExistingFlags
                                           : kOpenFlags;
  const int rc = lib.open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    if (db == nullptr) return fail(fmt::format("sqlite open failed with code {}", rc));
    auto error = codeError(lib, rc, db);
    lib.close_v2 != nullptr ? lib.close_v2(db) : lib.close(db);
    return error;
  }
  Database database(std::make_shared<Connection>(lib, db, options.sharedMap));
  if (options.keepRunning && lib.progress_handler != nullptr) {
    database.connection_->keepRunning = options.keepRunning;
    // Asked at every step: an answer that changed before the statement began must end it
    // before the first long step (a page check), which the library does not interrupt.
    lib.progress_handler(db, 1, &Connection::stopAsked, database.connection_.get());
  }
  // The library asks for pages from a map only while mapping is on; the shared map decides
  // how far it reaches.
  if (options.sharedMap) {
    if (auto on = database.exec("PRAGMA mmap_size=2147418112"); !on) {
      database.close();
      return fail(on.error());
    }
    if (lib.file_control != nullptr) {
      lib.file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &database.connection_->mainFile);
    }
  }
  if (options.applyPragmas) {
    for (const char* pragma : kPragmas) {
      if (auto applied = database.exec(pragma); !applied) {
        database.close();
        return fail(applied.error());
      }
    }
    if (lib.busy_handler != nullptr) {
      lib.busy_handler(db, &Connection::waitForLock, database.connection_.get());
    }
  }
  return database;
}

Result<ExecResult> Database::execArgs(std::string_view sql, std::span<const Arg> args) {
  if (!connection_) return fail("sqlite connection is closed");
  return connection_->exec(sql, args);
}

Result<Rows> Database::queryArgs(std::string_view sql, std::span<const Arg> args) {
  if (!connection_) return fail("sqlite connection is closed");
  return connection_->query(sql, args);
}

Result<Statement> Database::prepare(std::string_view sql) {
  if (!connection_) return fail("sqlite connection is closed");
  sync::RecursiveLock lock(connection_->mutex);
  auto compiled = connection_->compile(sql);
  if (!compiled) return fail(compiled.error());
  return std::move(**compiled);
}

Result<Transaction> Database::begin(const TransactionOptions& options) {
  if (options.readOnly) return fail("read-only transactions are not supported");
  if (!connection_) return fail("sqlite connection is closed");
  std::unique_lock lock(connection_->mutex);
  connection_->mutex.assertHeld();
  if (options.keepWaiting) connection_->keepWaiting = &options.keepWaiting;
  auto begun = connection_->exec("BEGIN IMMEDIATE", {});
  connection_->keepWaiting = nullptr;
  if (!begun) return fail(begun.error());
  return Transaction(connection_, std::move(lock));
}

bool Database::isOpen() const {
  return connection_ && !connection_->closed;
}

Result<void> Database::close() {
  if (!connection_) return {};
  return connection_->close();
}

void Database::interrupt() const {
  if (!connection_ || connection_->closed || connection_->api.interrupt == nullptr) return;
  connection_->api.interrupt(connection_->db);
}

std::optional<LogPosition> Database::logPosition() const {
  if (!connection_ || connection_->closed || connection_->mainFile == nullptr) return std::nullopt;
  return SharedMap::logPosition(connection_->mainFile);
}

}  // namespace scanlume::sqlite
