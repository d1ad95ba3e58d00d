/*
 * Speaks the client side of PostgreSQL's wire protocol over one socket: signs in, sends framed
 * requests and decodes the answers. Requests that end in a ready message go through exchange,
 * which passes row bodies to a sink. ParseUnnamed and BindUnnamed go through step, which sends a
 * Flush instead and stops at an expected message type, so ParseUnnamed, BindUnnamed and
 * ExecuteTypedRows form one sequence in that order. A row description refreshes columns_ and
 * types_, with which the rows after it are decoded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/json/json.h"
#include "internal/pgwire/pgwire.h"

namespace scanlume::pgwire {
namespace {

// Texts sent NUL-terminated must not hold a NUL: the server would read the rest of the text as
// further protocol fields.
Result<void> checkNoNul(std::string_view text, std::string_view what) {
  // A string_view carries its own length, so a NUL in the middle is found here although it would
  // end the text on the wire.
  if (text.find('\0') != std::string_view::npos)
    return fail(fmt::format("{} holds a NUL byte", what));
  return {};
}

// The named statement of QueryRowParams.
constexpr std::string_view kParamsStatement = "scanlume_params";

// Zero, a negative limit and one past kMaxRows give kMaxRows itself, so a caller cannot ask for an
// unbounded list.
size_t rowCap(int limit) {
  return limit >= 1 && limit <= kMaxRows ? static_cast<size_t>(limit) : kMaxRows;
}

}  // namespace

// Fills in defaults and checks the texts before a socket is opened. One deadline then spans the
// whole sign-in rather than each message, and is lifted at the end because later exchanges set
// their own.
Result<Conn> DialPG(ConnConfig config) {
  if (config.Port == 0) config.Port = kDefaultPort;
  if (config.Timeout <= std::chrono::nanoseconds::zero()) config.Timeout = kDefaultTimeout;
  if (auto ok = checkNoNul(config.User, "user name"); !ok) return fail(ok.error());
  if (auto ok = checkNoNul(config.Database, "database name"); !ok) return fail(ok.error());
  for (const auto& [name, value] : config.Parameters) {
    // One search over the joined text covers both the name and the value.
    if (auto ok = checkNoNul(name + value, "session parameter"); !ok) return fail(ok.error());
  }

  Result<Socket> socket = Socket::connect(config.Host, config.Port, config.Timeout);
  if (!socket) return fail(socket.error());
  // The config is moved into the connection here, so the timeout below has to be read from
  // conn.config_.
  Conn conn(std::move(*socket), std::move(config));
  conn.setDeadline(std::chrono::steady_clock::now() + conn.config_.Timeout);
  if (Result<void> started = conn.startup(); !started) {
    conn.Close();
    return fail(started.error());
  }
  conn.setDeadline(std::nullopt);
  return conn;
}

Result<void> Conn::sendMessage(char type, std::string_view body) {
  return socket_.writeAll(frameMessage(type, body));
}

// Reads the type byte and the four-byte length first, so both limits are checked before memory for
// the body is taken. A length past kMaxBodyLength is a protocol error, while one past the caller's
// maxBody has the kind tooLarge.
Result<Message> Conn::readMessage(std::size_t maxBody) {
  std::array<char, 5> header{};
  if (Result<void> read = socket_.readFull(header); !read) return fail(read.error());
  // The announced length counts its own four bytes: 4 means an empty body, and 3 gives -1, which
  // is refused. The subtraction is done in 64 bits because the smallest 32-bit value would
  // overflow.
  int64_t bodyLength = static_cast<int64_t>(readInt32(std::string_view(&header[1], 4))) - 4;
  if (bodyLength < 0 || bodyLength > kMaxBodyLength) {
    return fail(fmt::format("bad message length {}", bodyLength));
  }
  if (static_cast<uint64_t>(bodyLength) > maxBody) {
    return fail(fmt::format("message of {} bytes past {} bytes", bodyLength, maxBody),
                ErrorKind::tooLarge);
  }
  Message message{header[0], std::string(static_cast<size_t>(bodyLength), '\0')};
  if (Result<void> read = socket_.readFull(message.body); !read) return fail(read.error());
  return message;
}

Result<std::vector<Row>> Conn::QueryRows(std::string_view sql, int limit) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  return rows(frameMessage('Q', std::string(sql) + '\0'), rowCap(limit));
}

// An empty optional means that the query succeeded without a row; a failure comes back as the
// error.
Result<std::optional<Row>> Conn::QueryRow(std::string_view sql) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  return firstRow(frameMessage('Q', std::string(sql) + '\0'));
}

Result<std::optional<Row>> Conn::QueryRowParams(std::string_view sql,
                                                std::span<const std::string> params) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  // The protocol's Bind message holds the number of parameters in 16 bits.
  if (params.size() > 65535) return fail("too many query parameters");
  // Closed first too: an earlier exchange that failed halfway may have left it.
  return firstRow(closeStatementMessage(kParamsStatement) + parseMessage(kParamsStatement, sql) +
                  bindMessage(kParamsStatement, params) + executeMessages());
}

Result<std::optional<Row>> Conn::QueryRowParam(std::string_view sql, std::string_view value) {
  // The server refuses a Bind with more parameters than the statement has, so the value is dropped
  // when the text holds no "$1".
  if (sql.find("$1") == std::string_view::npos) return QueryRowParams(sql, {});
  const std::string params[] = {std::string(value)};
  return QueryRowParams(sql, params);
}

// A maxJSONBytes of 0 lifts the cap on the list's JSON size; the row cap still holds.
Result<std::vector<json::Object>> Conn::QueryTypedRows(std::string_view sql, int limit,
                                                       std::size_t maxJSONBytes) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  return typedRows(extendedQueryMessages(sql, {}), limit, maxJSONBytes);
}

// Runs the portal that BindUnnamed has bound. The request ends in a Sync, which closes the
// sequence.
Result<std::vector<json::Object>> Conn::ExecuteTypedRows(int limit, std::size_t maxJSONBytes) {
  return typedRows(executeMessages(), limit, maxJSONBytes);
}

// Sends Parse and Describe, then sorts the answers by type: 't' describes the parameters, 'T' the
// columns. A statement without a result ends in 'n' instead, and its column fields are not filled
// in.
Result<ParsedStatement> Conn::ParseUnnamed(std::string_view sql, std::size_t maxBody) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  std::vector<Message> answers;
  Result<std::vector<std::string>> notices =
      step(parseMessage("", sql) + describeStatementMessage(""), "Tn", maxBody, &answers);
  if (!notices) return fail(notices.error());
  ParsedStatement parsed{.notices = std::move(*notices)};
  for (const Message& answer : answers) {
    if (answer.type == 't') {
      std::optional<std::vector<uint32_t>> types = parameterTypes(answer.body);
      if (!types)
        return fail("the server's description of the statement's parameters is cut short");
      parsed.parameterTypes = std::move(*types);
    }
    if (answer.type == 'T') {
      // A description cut short would match fewer columns than the statement has.
      parsed.columnNames = columnNames(answer.body);
      parsed.columnTypes = columnTypes(answer.body);
      const std::optional<int> announced = announcedColumns(answer.body);
      // Names, types and the announced count must agree: 3 announced columns with 2 names read are
      // refused.
      if (!announced || parsed.columnNames->size() != parsed.columnTypes.size() ||
          static_cast<int>(parsed.columnNames->size()) != *announced) {
        return fail("the server's description of the statement's columns is cut short");
      }
    }
  }
  return parsed;
}

// Binds the statement left by ParseUnnamed, without parameters, and returns at BindComplete. No
// Sync is sent, since outside a transaction block it would end the transaction and the portal with
// it.
Result<std::vector<std::string>> Conn::BindUnnamed(std::size_t maxBody) {
  return step(bindMessage("", {}), "2", maxBody);
}

// Reads up to the server's ready message, which brings both sides back in step after a failed
// extended request.
Result<void> Conn::Sync() {
  return exchange(frameMessage('S', ""), 0, [](std::string_view) -> Result<void> { return {}; });
}

// The Close comes first because the server refuses to parse a name already in use, whereas closing
// an unknown name is no error.
Result<void> Conn::Prepare(std::string_view name, std::string_view sql) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  return exchange(closeStatementMessage(name) + parseMessage(name, sql) + frameMessage('S', ""), 0,
                  [](std::string_view) -> Result<void> { return {}; });
}

Result<std::optional<Row>> Conn::QueryPreparedRow(std::string_view name) {
  return firstRow(preparedRunMessages(name));
}

// The Flush makes the server send its pending answers without ending the sequence. Notices are
// collected apart; other messages go to `answers` when given, the final one included.
Result<std::vector<std::string>> Conn::step(std::string request, std::string_view done,
                                            std::size_t maxBody, std::vector<Message>* answers) {
  setDeadline(std::chrono::steady_clock::now() + config_.Timeout);
  auto run = [&]() -> Result<std::vector<std::string>> {
    if (Result<void> sent = socket_.writeAll(request + frameMessage('H', "")); !sent) {
      return fail(sent.error());
    }
    std::vector<std::string> notices;
    for (;;) {
      Result<Message> message = readMessage(maxBody);
      if (!message) return fail(message.error());
      if (message->type == 'N') {
        notices.push_back(std::move(message->body));
        continue;
      }
      if (message->type == 'E') {
        // The server skips what follows up to a Sync; after it the transaction takes a rollback.
        const std::string failed = errorText(message->body);
        // Sync sets a fresh deadline of its own, so reading up to the ready message has a full
        // timeout.
        if (Result<void> synced = Sync(); !synced) return fail(synced.error());
        return fail(failed);
      }
      // For ParseUnnamed `done` is "Tn": '1' and 't' are gathered on the way, and the loop ends at
      // 'T' or 'n'.
      const bool last = done.find(message->type) != std::string_view::npos;
      if (answers) answers->push_back(std::move(*message));
      if (last) return notices;
    }
  };
  Result<std::vector<std::string>> notices = run();
  setDeadline(std::nullopt);
  return notices;
}

// Keeps a running size of the rows as one JSON list: two rows of 7 bytes count 2 + 7 + 1 + 7 = 17.
// With a cap set, a single message longer than it is refused before its body is read.
Result<std::vector<json::Object>> Conn::typedRows(std::string_view request, int limit,
                                                  std::size_t maxJSONBytes) {
  std::vector<json::Object> kept;
  std::size_t listBytes = 2;  // "[" and "]"
  Result<void> done = exchange(
      request, rowCap(limit),
      [&](std::string_view body) -> Result<void> {
        json::Value row(decodeTypedRow(columns_, types_, body));
        if (maxJSONBytes > 0) {
          // Counted while it is measured, never written out: a value of control characters
          // takes six times its length as JSON.
          listBytes += kept.empty() ? 0 : 1;
          // The comparison guards the unsigned subtraction, which would wrap round once a comma
          // takes listBytes past the cap.
          const std::optional<std::size_t> rowBytes =
              listBytes <= maxJSONBytes ? json::writtenSize(row, maxJSONBytes - listBytes)
                                        : std::nullopt;
          if (!rowBytes) {
            return fail(fmt::format("rows past {} bytes", maxJSONBytes), ErrorKind::tooLarge);
          }
          listBytes += *rowBytes;
        }
        kept.push_back(std::move(row.asObject()));
        return {};
      },
      maxJSONBytes > 0 ? maxJSONBytes : static_cast<std::size_t>(kMaxBodyLength));
  if (!done) return fail(done.error());
  return kept;
}

Result<std::vector<Row>> Conn::rows(std::string_view request, size_t cap) {
  std::vector<Row> kept;
  // Bounded, so that a cap of kMaxRows does not reserve room for rows that may not come.
  kept.reserve(std::min<size_t>(cap, 256));
  Result<void> done = exchange(request, cap, [&](std::string_view body) -> Result<void> {
    kept.push_back(decodeRow(columns_, body));
    return {};
  });
  if (!done) return fail(done.error());
  return kept;
}

// The cap of 1 keeps the first row; exchange still reads the others off the socket.
Result<std::optional<Row>> Conn::firstRow(std::string_view request) {
  Result<std::vector<Row>> found = rows(request, 1);
  if (!found) return fail(found.error());
  if (found->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(found->front()));
}

Result<void> Conn::exchange(std::string_view request, size_t cap, const RowSink& keep,
                            std::size_t maxBody) {
  // A server that stops answering must not hold the caller's worker for ever.
  setDeadline(std::chrono::steady_clock::now() + config_.Timeout);
  auto run = [&]() -> Result<void> {
    if (Result<void> sent = socket_.writeAll(request); !sent) return sent;
    size_t kept = 0;
    // The server's error, read on to the end of its answer so that the connection can take a
    // further query (a rollback, a question about the error).
    std::optional<std::string> failed;
    for (;;) {
      Result<Message> message = readMessage(maxBody);
      // The server may report an error and hang up; its own words then tell more than the read
      // error.
      if (!message && failed) return fail(*failed);
      if (!message) return fail(message.error());
      switch (message->type) {
        case 'T':
          columns_ = columnNames(message->body);
          types_ = columnTypes(message->body);
          break;
        case 'D':
          // Rows past the cap or after an error are read and dropped, to reach the ready message.
          // A refusal by `keep` returns at once, with the rest of the answer unread.
          if (!failed && kept < cap) {
            if (Result<void> taken = keep(message->body); !taken) return taken;
            ++kept;
          }
          break;
        case 'E':
          // The first error is the one reported if more follow.
          if (!failed) failed = errorText(message->body);
          break;
        // A successful exchange ends here; completion messages and notices before it are passed
        // over.
        case 'Z':
          if (failed) return fail(*failed);
          return {};
        default:
          break;
      }
    }
  };
  Result<void> done = run();
  setDeadline(std::nullopt);
  return done;
}

}  // namespace scanlume::pgwire
