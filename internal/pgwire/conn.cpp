#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/pgwire/pgwire.h"

namespace scanlume::pgwire {
namespace {

// Texts sent NUL-terminated must not hold a NUL: the server would read the rest of the text as
// further protocol fields.
Result<void> checkNoNul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos)
    return fail(fmt::format("{} holds a NUL byte", what));
  return {};
}

Result<std::optional<Row>> firstRow(Result<std::vector<Row>> rows) {
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

}  // namespace

Result<Conn> DialPG(ConnConfig config) {
  if (config.Port == 0) config.Port = kDefaultPort;
  if (config.Timeout <= std::chrono::nanoseconds::zero()) config.Timeout = kDefaultTimeout;
  if (auto ok = checkNoNul(config.User, "user name"); !ok) return fail(ok.error());
  if (auto ok = checkNoNul(config.Database, "database name"); !ok) return fail(ok.error());

  Result<Socket> socket = Socket::connect(config.Host, config.Port, config.Timeout);
  if (!socket) return fail(socket.error());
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

Result<Message> Conn::readMessage() {
  std::array<char, 5> header{};
  if (Result<void> read = socket_.readFull(header); !read) return fail(read.error());
  int64_t bodyLength = static_cast<int64_t>(readInt32(std::string_view(&header[1], 4))) - 4;
  if (bodyLength < 0 || bodyLength > kMaxBodyLength) {
    return fail(fmt::format("bad message length {}", bodyLength));
  }
  Message message{header[0], std::string(static_cast<size_t>(bodyLength), '\0')};
  if (Result<void> read = socket_.readFull(message.body); !read) return fail(read.error());
  return message;
}

Result<std::vector<Row>> Conn::QueryRows(std::string_view sql, int limit) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  size_t cap = limit >= 1 && limit <= kMaxRows ? limit : kMaxRows;
  return exchange(frameMessage('Q', std::string(sql) + '\0'), cap);
}

Result<std::optional<Row>> Conn::QueryRow(std::string_view sql) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  return firstRow(exchange(frameMessage('Q', std::string(sql) + '\0'), 1));
}

Result<std::optional<Row>> Conn::QueryRowParams(std::string_view sql,
                                                std::span<const std::string> params) {
  if (auto ok = checkNoNul(sql, "SQL text"); !ok) return fail(ok.error());
  if (params.size() > 65535) return fail("too many query parameters");
  return firstRow(exchange(extendedQueryMessages(sql, params), 1));
}

Result<std::optional<Row>> Conn::QueryRowParam(std::string_view sql, std::string_view value) {
  if (sql.find("$1") == std::string_view::npos) return QueryRowParams(sql, {});
  const std::string params[] = {std::string(value)};
  return QueryRowParams(sql, params);
}

Result<std::vector<Row>> Conn::exchange(std::string_view request, size_t cap) {
  // A server that stops answering must not hold the caller's worker for ever.
  setDeadline(std::chrono::steady_clock::now() + config_.Timeout);
  auto rows = [&]() -> Result<std::vector<Row>> {
    if (Result<void> sent = socket_.writeAll(request); !sent) return fail(sent.error());
    std::vector<Row> kept;
    kept.reserve(std::min<size_t>(cap, 256));
    for (;;) {
      Result<Message> message = readMessage();
      if (!message) return fail(message.error());
      switch (message->type) {
        case 'T':
          columns_ = columnNames(message->body);
          break;
        case 'D':
          if (kept.size() < cap) kept.push_back(decodeRow(columns_, message->body));
          break;
        case 'E':
          return fail(errorText(message->body));
        case 'Z':
          return kept;
        default:
          break;
      }
    }
  }();
  setDeadline(std::nullopt);
  return rows;
}

}  // namespace scanlume::pgwire
