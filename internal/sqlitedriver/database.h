#pragma once

// The one way every SQLite file of the system is opened. The library is loaded at run time; each
// Database is one connection. Work on one Database runs one operation or transaction at a time:
// a thread holding a Transaction or open Rows keeps the connection, other threads wait for it.
//
//   auto db = sqlite::Database::open(path);
//   db->exec("INSERT INTO t(a,b) VALUES(?,?)", 1, "text");
//   auto rows = db->query("SELECT a,b FROM t WHERE a>?", 0);
//   while (auto more = rows->next()) { if (!*more) break; use(rows->int64(0), rows->text(1)); }
//   auto tx = db->begin();  // BEGIN IMMEDIATE; destroyed without commit() it rolls back
//   tx->exec(...); tx->commit();

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlitedriver/shared_map.h"
#include "internal/sqlitedriver/value.h"
#include "internal/sync/mutex.h"

struct sqlite3_stmt;

namespace scanlume::sqlite {

class Connection;
class Statement;

struct OpenOptions {
  // foreign_keys=ON, busy_timeout=5000, journal_mode=WAL, synchronous=FULL: what every database
  // shared between the programs runs with. Off for a plain connection (read-only statistics).
  bool applyPragmas = true;
  // Opens an existing file for reading only: a missing file is an error rather than a new
  // database, for readers that must never create the file its owner opens.
  bool readOnly = false;
  // Opens an existing file for reading and writing: a missing file is an error rather than a
  // new database, for a writer that must never create the file its owner settles.
  bool existingOnly = false;
  // Pages of the file are read through this map, shared with the other connections opened with
  // it (see shared_map.h), rather than through one of the connection's own.
  std::shared_ptr<SharedMap> sharedMap{};
  // Asked between the library's steps of every statement on the connection; once it answers
  // false the statement ends with an error of kind aborted. A single long step (a page check
  // walking the whole file) asks nothing: interrupt() ends that. Whoever makes the answer false
  // and then calls interrupt() ends a statement at once, whether it is running already or about
  // to start.
  std::function<bool()> keepRunning{};
};

struct ExecResult {
  std::int64_t lastInsertId = 0;
  std::int64_t rowsAffected = 0;
};

struct TransactionOptions {
  bool readOnly = false;  // refused: every transaction takes the write lock at its start
  // Asked while the start waits for another connection's write lock; once it answers false the
  // wait ends and begin fails with the library's "database is locked".
  std::function<bool()> keepWaiting{};
};

// The rows of one query. Holds the connection (and its statement) until closed or destroyed;
// texts and blobs read from the current row are views valid until the next call to next().
class Rows {
 public:
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&&) = delete;
  ~Rows();

  // true: a row is ready; false: no more rows (further calls stay false without stepping).
  Result<bool> next();

  int columnCount() const;
  std::vector<std::string> columns() const;

  ColumnType type(int column) const;
  bool isNull(int column) const { return type(column) == ColumnType::Null; }
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string_view text(int column) const;
  std::string string(int column) const { return std::string(text(column)); }
  std::string_view blob(int column) const;
  // The value by its stored type; a float is read through the library's text form of it.
  Value value(int column) const;

  // Idempotent; releases the statement and the connection.
  void close();

 private:
  friend class Statement;
  Rows(Statement* statement, std::unique_ptr<Statement> owned,
       std::unique_lock<sync::RecursiveMutex> lock);

  std::shared_ptr<Connection> connection_;  // outlives the statement below
  Statement* statement_;
  std::unique_ptr<Statement> owned_;  // set when the statement lives only for these rows
  std::unique_lock<sync::RecursiveMutex> lock_;
  bool done_ = false;
};

// A compiled statement with "?" parameters bound by position. It can run many times; each run
// binds every parameter afresh.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  template <class... Args>
  Result<ExecResult> exec(const Args&... args) {
    const std::array<Arg, sizeof...(Args)> list{toArg(args)...};
    return execArgs(list);
  }
  template <class... Args>
  Result<Rows> query(const Args&... args) {
    const std::array<Arg, sizeof...(Args)> list{toArg(args)...};
    return queryArgs(list);
  }
  Result<ExecResult> execArgs(std::span<const Arg> args);
  Result<Rows> queryArgs(std::span<const Arg> args);

  const std::string& sql() const { return sql_; }
  // Idempotent; later runs fail with "sqlite statement is closed".
  Result<void> close();

 private:
  friend class Connection;
  friend class Rows;
  Statement(std::shared_ptr<Connection> connection, sqlite3_stmt* handle, std::string sql);

  // Readies the statement for a run: takes the connection, resets or recompiles, binds.
  // How long the caller's texts and blobs stay valid: through one whole run (exec), or not
  // past the call (query, whose rows outlive it), in which case the library copies them.
  enum class ArgLifetime { wholeRun, callOnly };
  Result<std::unique_lock<sync::RecursiveMutex>> start(std::span<const Arg> args,
                                                       ArgLifetime lifetime);
  Result<void> bind(std::span<const Arg> args, ArgLifetime lifetime);
  Result<bool> step();
  void finishRun();
  static Result<ExecResult> run(Statement& statement, std::span<const Arg> args);
  static Result<Rows> open(Statement* statement, std::unique_ptr<Statement> owned,
                           std::span<const Arg> args);

  std::shared_ptr<Connection> connection_;
  sqlite3_stmt* handle_ = nullptr;
  std::string sql_;
  bool closed_ = false;
  bool busy_ = false;  // rows over it are open
};

// exec and query with typed arguments, for whatever runs statements by text (a Database or a
// Transaction). Statements run this way are compiled once per connection and reused.
template <class Self>
class RunsStatements {
 public:
  template <class... Args>
  Result<ExecResult> exec(std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> list{toArg(args)...};
    return static_cast<Self*>(this)->execArgs(sql, list);
  }
  template <class... Args>
  Result<Rows> query(std::string_view sql, const Args&... args) {
    const std::array<Arg, sizeof...(Args)> list{toArg(args)...};
    return static_cast<Self*>(this)->queryArgs(sql, list);
  }
};

// BEGIN IMMEDIATE ... COMMIT. Holds the connection (on the thread that began it) until finished;
// destroyed unfinished it rolls back.
class Transaction : public RunsStatements<Transaction> {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<ExecResult> execArgs(std::string_view sql, std::span<const Arg> args);
  Result<Rows> queryArgs(std::string_view sql, std::span<const Arg> args);

  // A failed COMMIT is followed by a ROLLBACK, so the connection never stays inside a
  // transaction; the transaction counts as finished either way.
  Result<void> commit();
  // Harmless on a finished transaction.
  Result<void> rollback();

 private:
  friend class Database;
  Transaction(std::shared_ptr<Connection> connection, std::unique_lock<sync::RecursiveMutex> lock);
  Result<void> finish(std::string_view sql);

  std::shared_ptr<Connection> connection_;
  std::unique_lock<sync::RecursiveMutex> lock_;
  bool done_ = false;
};

class Database : public RunsStatements<Database> {
 public:
  // Opens (creating when missing) the file at path; the path is passed to the library as is.
  static Result<Database> open(const std::string& path, const OpenOptions& options = {});

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  Result<ExecResult> execArgs(std::string_view sql, std::span<const Arg> args);
  Result<Rows> queryArgs(std::string_view sql, std::span<const Arg> args);

  // Only the first statement of the text is compiled; the rest is ignored.
  Result<Statement> prepare(std::string_view sql);
  Result<Transaction> begin(const TransactionOptions& options = {});

  bool isOpen() const;
  // Idempotent.
  Result<void> close();

  // Ends the statement running on the connection now with an error of kind aborted (a statement
  // started after it is not reached: see OpenOptions::keepRunning). Callable from any thread,
  // but not while another closes or moves this Database.
  void interrupt() const;

  // Where the file's write-ahead log stands (see LogPosition); only for a connection opened with
  // a shared map that has read the file, empty otherwise.
  std::optional<LogPosition> logPosition() const;

 private:
  explicit Database(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

}  // namespace scanlume::sqlite
