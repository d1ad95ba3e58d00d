#pragma once

// A small client of PostgreSQL's frontend/backend protocol 3.0 over plain TCP: sign-in with
// trust, cleartext, MD5 or SCRAM-SHA-256, simple queries and one-row parameterised queries,
// rows as column name -> text, or as JSON objects whose values follow the column types. One
// connection serves one piece of work and is then closed; it is used by one thread at a time.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/json/value.h"
#include "internal/pgwire/messages.h"
#include "internal/pgwire/socket.h"

namespace scanlume::pgwire {

inline constexpr int kDefaultPort = 5432;
inline constexpr std::chrono::seconds kDefaultTimeout{8};
// Rows kept by one query at the most; later rows are read and dropped.
inline constexpr int kMaxRows = 100'000;

struct ConnConfig {
  std::string Host{};
  int Port = 0;  // 0: 5432
  std::string Database{};
  std::string User{};
  std::string Password{};
  std::chrono::nanoseconds Timeout{0};  // zero or negative: 8 seconds
  // Run-time parameters of the session, sent at start-up (e.g. a read-only default).
  std::vector<Parameter> Parameters{};
};

// A received message: its type byte and body.
struct Message {
  char type = 0;
  std::string body;
};

class Conn;

// The unnamed statement after its Parse, as the server described it.
struct ParsedStatement {
  // Sent while the server analysed and described it.
  std::vector<std::string> notices{};
  std::vector<uint32_t> parameterTypes{};
  // Its result columns' names and types; none when the server said it returns no rows.
  std::optional<std::vector<std::string>> columnNames{};
  std::vector<uint32_t> columnTypes{};
};

// Connects within the time-out, then signs in under a deadline of the same length. On failure
// nothing stays open and the error is the network's, the server's or the sign-in's.
Result<Conn> DialPG(ConnConfig config);

class Conn {
 public:
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  // One simple query; the rows in order received, at most `limit` (1..100000, otherwise
  // 100000).
  Result<std::vector<Row>> QueryRows(std::string_view sql, int limit);
  // One simple query; its first row, or none.
  Result<std::optional<Row>> QueryRow(std::string_view sql);
  // The extended protocol with text-format parameters ($1, $2, ... in the SQL text); the
  // values never become part of the SQL text. Gives the first row, or none. It prepares a
  // named statement of its own (closing the one the previous call left), so the unnamed
  // statement a caller has parsed stays as it was.
  Result<std::optional<Row>> QueryRowParams(std::string_view sql,
                                            std::span<const std::string> params);
  // One statement, through the extended protocol (so a text holding a second command is
  // refused by the server), with its rows as JSON objects whose values follow the column
  // types (typedValue); at most `limit` rows (1..100000, otherwise 100000), the rest read and
  // dropped. With `maxJSONBytes` above 0, reading stops as soon as the kept rows written as
  // one JSON list would pass that many bytes, and a message (a row, an error) whose length
  // alone passes it is refused before its body is read: an error of kind tooLarge, after which
  // the connection is in the middle of the answer and only fit to be closed.
  Result<std::vector<json::Object>> QueryTypedRows(std::string_view sql, int limit,
                                                   std::size_t maxJSONBytes = 0);
  // The extended protocol a step at a time, for a caller that looks at what the server says
  // about a statement before it lets the statement run. The notices come as NoticeResponse
  // bodies; a message longer than `maxBody` is refused (kind tooLarge) before its body is read,
  // after which the connection is only fit to be closed. The server's error ends the exchange
  // (read on to ReadyForQuery) and comes back as the error.
  // Parse and Describe of the unnamed statement: the notices sent while the server analysed
  // and described it, and its parameters and result columns as the server describes them.
  Result<ParsedStatement> ParseUnnamed(std::string_view sql, std::size_t maxBody);
  // Bind of the unnamed statement, without parameters, to the unnamed portal: the notices sent
  // meanwhile.
  Result<std::vector<std::string>> BindUnnamed(std::size_t maxBody);
  // Describe and Execute of the bound portal, then Sync: the rows as QueryTypedRows gives them.
  Result<std::vector<json::Object>> ExecuteTypedRows(int limit, std::size_t maxJSONBytes = 0);
  // Sync without an Execute: ends what a Parse or a Bind began.
  Result<void> Sync();
  // A named statement without parameters, parsed once for later runs that parse nothing (so
  // they leave the unnamed statement alone), and one such run: its first row, or none.
  Result<void> Prepare(std::string_view name, std::string_view sql);
  Result<std::optional<Row>> QueryPreparedRow(std::string_view name);

  // QueryRowParams with `value` as $1, or with no parameter when the SQL has no "$1".
  Result<std::optional<Row>> QueryRowParam(std::string_view sql, std::string_view value);

  // Closes the socket without a terminate message.
  void Close() { socket_.close(); }

  // Message level, for queries built elsewhere.
  Result<void> sendMessage(char type, std::string_view body);
  // A message announcing a body longer than `maxBody` is refused (kind tooLarge) before any
  // of its body is read; the connection is then only fit to be closed.
  Result<Message> readMessage(std::size_t maxBody = static_cast<std::size_t>(kMaxBodyLength));
  // Bounds every later read and write; nullopt lifts the bound.
  void setDeadline(std::optional<Deadline> deadline) { socket_.setDeadline(deadline); }

  // The settings with the defaults filled in.
  const ConnConfig& config() const { return config_; }
  // The column names of the latest row description.
  const std::vector<std::string>& columns() const { return columns_; }

 private:
  friend Result<Conn> DialPG(ConnConfig config);
  Conn(Socket socket, ConnConfig config) : socket_(std::move(socket)), config_(std::move(config)) {}

  // Sends the start-up message and answers the sign-in requests until ReadyForQuery.
  Result<void> startup();
  // Sends `request` and reads the answer until ReadyForQuery, handing at most `cap` data rows
  // to `keep`, whose error ends the reading at once, and refusing any message longer than
  // `maxBody`; bounded by the connection's time-out.
  using RowSink = std::function<Result<void>(std::string_view dataRow)>;
  Result<void> exchange(std::string_view request, size_t cap, const RowSink& keep,
                        std::size_t maxBody = static_cast<std::size_t>(kMaxBodyLength));
  Result<std::vector<Row>> rows(std::string_view request, size_t cap);
  Result<std::vector<json::Object>> typedRows(std::string_view request, int limit,
                                              std::size_t maxJSONBytes);
  // Sends `request` and a Flush, and reads until a message of one of the `done` types: the
  // notices before it; every other message, the last one included, goes to `answers` when
  // given.
  Result<std::vector<std::string>> step(std::string request, std::string_view done,
                                        std::size_t maxBody,
                                        std::vector<Message>* answers = nullptr);
  Result<std::optional<Row>> firstRow(std::string_view request);

  Socket socket_;
  ConnConfig config_;
  std::vector<std::string> columns_;
  std::vector<uint32_t> types_;
};

// The JSON value of one column's text by its type id: bool (16) as true or false; bytea (17) as
// {"__type": "bytea", "hex": lower-case hex} when it holds hex; int2, int4, int8 (21, 23, 20)
// as integers; float4, float8 (700, 701) as numbers, their NaN and infinities as the texts
// "NaN", "Infinity", "-Infinity" (JSON has no such numbers); anything else, or text that does
// not read as its type, as the text.
json::Value typedValue(uint32_t typeId, std::string_view text);

// A DataRow as one object: each column under its name ("col_<i>" past the names; a later
// column of the same name wins), NULL as null; a value running past the body ends the row
// with an empty text.
json::Object decodeTypedRow(const std::vector<std::string>& names,
                            const std::vector<uint32_t>& types, std::string_view body);

}  // namespace scanlume::pgwire
