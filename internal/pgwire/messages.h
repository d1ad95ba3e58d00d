#pragma once

// Encoding and decoding of PostgreSQL protocol 3.0 message bodies. Pure functions over bytes,
// so hostile or truncated input can be tested without a socket.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanlume::pgwire {

// A row: column name to the value's text; SQL NULL reads as the empty text.
using Row = std::map<std::string, std::string, std::less<>>;

// Largest body a received message may announce.
inline constexpr int64_t kMaxBodyLength = 64 * 1024 * 1024;

// The big-endian 32-bit integer in the first four bytes (the caller checks the size).
int32_t readInt32(std::string_view bytes);

// Type byte, big-endian length counting itself, body.
std::string frameMessage(char type, std::string_view body);

// A run-time parameter sent at start-up (name, value).
using Parameter = std::pair<std::string, std::string>;

// The start-up message (it has no type byte): protocol 3.0 and the session parameters, the
// `extra` ones last.
std::string startupMessage(std::string_view user, std::string_view database,
                           std::span<const Parameter> extra = {});

// Body of a SASLInitialResponse: mechanism, NUL, length of the data, data.
std::string saslInitialResponseBody(std::string_view mechanism, std::string_view data);

// Messages of the extended protocol. Parse of a prepared statement (empty: the unnamed one)
// with no parameter types.
std::string parseMessage(std::string_view statement, std::string_view sql);
// Bind of a prepared statement to the unnamed portal, with text-format parameters and results.
std::string bindMessage(std::string_view statement, std::span<const std::string> params);
// Describe and Execute of the unnamed portal, then Sync.
std::string executeMessages();
// A run of a prepared statement without parameters through a portal of its name, closed after
// it, then Sync: the unnamed portal and statement stay as they were.
std::string preparedRunMessages(std::string_view statement);
// Describe of a prepared statement: the server answers with its parameters' types and its
// result columns.
std::string describeStatementMessage(std::string_view statement);
// Close of a prepared statement (of one that does not exist too, which is no error).
std::string closeStatementMessage(std::string_view statement);

// The five messages of one extended-protocol exchange (Parse, Bind, Describe portal, Execute,
// Sync) for an unnamed statement with text-format parameters and results.
std::string extendedQueryMessages(std::string_view sql, std::span<const std::string> params);

// The field of a NoticeResponse or an ErrorResponse with the given code ('V' the severity as
// the server writes it in English, 'M' the message, 'D' the detail, 'R' the server's routine),
// or nothing.
std::optional<std::string_view> noticeField(std::string_view body, char code);

// The text of an ErrorResponse: the message (or the severity when it has none), then "; " and
// the detail when there is one; "postgres error" when nothing is left.
std::string errorText(std::string_view body);

// The column names of a RowDescription, stopping early at a truncated field.
std::vector<std::string> columnNames(std::string_view body);

// The type ids (OIDs) of a RowDescription's columns, stopping early like columnNames.
std::vector<uint32_t> columnTypes(std::string_view body);

// The column count a RowDescription announces.
std::optional<int> announcedColumns(std::string_view body);

// The type ids of a ParameterDescription; nothing when the body is cut short.
std::optional<std::vector<uint32_t>> parameterTypes(std::string_view body);

// A DataRow as a Row: the i-th value under the i-th name, or "col_<i>" past the names.
Row decodeRow(const std::vector<std::string>& names, std::string_view body);

}  // namespace scanlume::pgwire
