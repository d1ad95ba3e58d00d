/*
 * Builds the client's protocol messages and takes apart the bodies of the server's, without doing
 * any I/O. Builders append big-endian integers and NUL-terminated texts to a string, and
 * frameMessage puts the type and length in front. Some builders join several framed messages and
 * close them with a Sync; the others leave that to the caller. Decoders walk a body through
 * BodyReader and stop at the first field that is cut short, some keeping what they had read and
 * others returning nothing.
 */
#include "internal/pgwire/messages.h"

#include <fmt/format.h>

#include <optional>

#include "internal/pgwire/body_reader.h"

namespace scanlume::pgwire {
namespace {

// The major version sits in the upper 16 bits and the minor in the lower: 3 * 65536 + 0.
constexpr int32_t kProtocolVersion3 = 196608;
// Table id, column number, type id, type size, type modifier, format code.
constexpr size_t kFieldTrailerBytes = 18;

void appendInt16(std::string& out, int16_t value) {
  out += static_cast<char>((value >> 8) & 0xff);
  out += static_cast<char>(value & 0xff);
}

void appendInt32(std::string& out, int32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

// The text must hold no NUL of its own, since the receiver takes the first one as its end.
void appendCString(std::string& out, std::string_view text) {
  out += text;
  out += '\0';
}

}  // namespace

// Needs at least four bytes. The cast to unsigned char keeps a byte above 7f from being
// sign-extended over the bits already read; ff ff ff ff gives -1.
int32_t readInt32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<int32_t>(value);
}

std::string frameMessage(char type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 5);
  out += type;
  // The length counts its own four bytes but not the type, so an empty body has length 4.
  appendInt32(out, static_cast<int32_t>(body.size() + 4));
  out += body;
  return out;
}

std::string startupMessage(std::string_view user, std::string_view database,
                           std::span<const Parameter> extra) {
  std::string body;
  appendInt32(body, kProtocolVersion3);
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"user", user},
                             {"database", database},
                             {"client_encoding", "UTF8"},
                             {"application_name", "Scanlume Autonomous"}}) {
    appendCString(body, name);
    appendCString(body, value);
  }
  for (const auto& [name, value] : extra) {
    appendCString(body, name);
    appendCString(body, value);
  }
  // An empty name ends the parameter list. The message has no type byte, so the length is put in
  // front here and not by frameMessage.
  body += '\0';
  std::string out;
  appendInt32(out, static_cast<int32_t>(body.size() + 4));
  return out + body;
}

std::string saslInitialResponseBody(std::string_view mechanism, std::string_view data) {
  std::string body;
  appendCString(body, mechanism);
  // Unlike a message length, this one counts only the data. The caller still has to frame the
  // body.
  appendInt32(body, static_cast<int32_t>(data.size()));
  body += data;
  return body;
}

std::string parseMessage(std::string_view statement, std::string_view sql) {
  std::string parse;
  appendCString(parse, statement);
  appendCString(parse, sql);
  appendInt16(parse, 0);  // no parameter types: the server infers them
  return frameMessage('P', parse);
}

namespace {

std::string bindToPortal(std::string_view portal, std::string_view statement,
                         std::span<const std::string> params) {
  std::string bind;
  appendCString(bind, portal);
  appendCString(bind, statement);
  appendInt16(bind, 0);  // no format codes: every parameter is text
  appendInt16(bind, static_cast<int16_t>(params.size()));
  for (const std::string& value : params) {
    // A length of -1 would mean NULL, but a string cannot express that, so an empty value goes out
    // as an empty text of length 0.
    appendInt32(bind, static_cast<int32_t>(value.size()));
    bind += value;
  }
  appendInt16(bind, 0);  // every result column as text
  return frameMessage('B', bind);
}

// Describe and Execute of a portal, with no row limit.
std::string portalRunMessages(std::string_view portal) {
  // This first byte tells the server what the name refers to: P for a portal, S for a prepared
  // statement.
  std::string describe = "P";
  appendCString(describe, portal);
  std::string execute;
  appendCString(execute, portal);
  appendInt32(execute, 0);  // no row limit
  return frameMessage('D', describe) + frameMessage('E', execute);
}

}  // namespace

std::string bindMessage(std::string_view statement, std::span<const std::string> params) {
  return bindToPortal("", statement, params);
}

std::string executeMessages() {
  return portalRunMessages("") + frameMessage('S', "");
}

// Runs in a portal named after the statement, which leaves the unnamed portal and the unnamed
// statement alone. The portal is closed before the Sync because inside an open transaction it
// would survive, and the next Bind to the same name would fail.
std::string preparedRunMessages(std::string_view statement) {
  std::string close = "P";
  appendCString(close, statement);
  return bindToPortal(statement, statement, {}) + portalRunMessages(statement) +
         frameMessage('C', close) + frameMessage('S', "");
}

std::string describeStatementMessage(std::string_view statement) {
  std::string describe = "S";
  appendCString(describe, statement);
  return frameMessage('D', describe);
}

std::string closeStatementMessage(std::string_view statement) {
  std::string close = "S";
  appendCString(close, statement);
  return frameMessage('C', close);
}

// Everything goes out in one string, saving round trips. After an error the server skips ahead to
// the Sync, so a failed Parse does not let the later messages run.
std::string extendedQueryMessages(std::string_view sql, std::span<const std::string> params) {
  return parseMessage("", sql) + bindMessage("", params) + executeMessages();
}

// The body is a series of code byte and text pairs ended by a zero byte; stopping at one remaining
// byte leaves that terminator unread. The first match wins. The result is a view, so it must not
// outlive the bytes it was read from.
std::optional<std::string_view> noticeField(std::string_view body, char code) {
  BodyReader reader(body);
  while (reader.remaining() > 1) {
    const char field = *reader.bytes(1)->data();
    std::optional<std::string_view> value = reader.cString();
    if (!value) return std::nullopt;
    if (field == code) return value;
  }
  return std::nullopt;
}

std::string errorText(std::string_view body) {
  std::string message;
  std::string severity;
  std::string detail;
  BodyReader reader(body);
  while (reader.remaining() > 1) {
    char field = *reader.bytes(1)->data();
    std::optional<std::string_view> value = reader.cString();
    if (!value) break;
    if (field == 'M') message = *value;
    if (field == 'S') severity = *value;
    if (field == 'D') detail = *value;
  }
  // The severity stands in only when there is no message. With message "a" and detail "b" the text
  // is "a; b"; a body cut short still yields the fields read before the cut.
  std::string text = message.empty() ? severity : message;
  if (!detail.empty()) text += "; " + detail;
  return text.empty() ? "postgres error" : text;
}

std::vector<std::string> columnNames(std::string_view body) {
  std::vector<std::string> names;
  BodyReader reader(body);
  std::optional<int> count = reader.uint16();
  for (int i = 0; count && i < *count; ++i) {
    std::optional<std::string_view> name = reader.cString();
    // A column counts only when its trailer is complete. The list may thus be shorter than the
    // announced count, and decodeRow makes up names for the rest.
    if (!name || !reader.bytes(kFieldTrailerBytes)) break;
    names.emplace_back(*name);
  }
  return names;
}

std::vector<uint32_t> columnTypes(std::string_view body) {
  std::vector<uint32_t> types;
  BodyReader reader(body);
  std::optional<int> count = reader.uint16();
  for (int i = 0; count && i < *count; ++i) {
    std::optional<std::string_view> trailer;
    if (!reader.cString() || !(trailer = reader.bytes(kFieldTrailerBytes))) break;
    // The type id follows the 4-byte table id and the 2-byte column number, hence offset 6.
    types.push_back(static_cast<uint32_t>(readInt32(trailer->substr(6, 4))));
  }
  return types;
}

std::optional<int> announcedColumns(std::string_view body) {
  return BodyReader(body).uint16();
}

// All or nothing, unlike columnTypes: a body that ends early gives nullopt, not a partial list.
std::optional<std::vector<uint32_t>> parameterTypes(std::string_view body) {
  BodyReader reader(body);
  const std::optional<int> count = reader.uint16();
  if (!count) return std::nullopt;
  std::vector<uint32_t> types;
  for (int i = 0; i < *count; ++i) {
    const std::optional<int32_t> type = reader.int32();
    if (!type) return std::nullopt;
    types.push_back(static_cast<uint32_t>(*type));
  }
  return types;
}

Row decodeRow(const std::vector<std::string>& names, std::string_view body) {
  Row row;
  BodyReader reader(body);
  std::optional<int> count = reader.uint16();
  for (int i = 0; count && i < *count; ++i) {
    std::optional<int32_t> length = reader.int32();
    if (!length) break;
    // With two names, a third value (i = 2) gets the key col_2.
    std::string key = static_cast<size_t>(i) < names.size() ? names[i] : fmt::format("col_{}", i);
    if (*length < 0) {
      // NULL becomes an empty string, the same as an empty text. When two columns share a name,
      // the later value replaces the earlier one.
      row.insert_or_assign(std::move(key), std::string());
      continue;
    }
    std::optional<std::string_view> value = reader.bytes(static_cast<size_t>(*length));
    // A value running past the body is taken as empty, and nothing after it can be trusted.
    row.insert_or_assign(std::move(key), std::string(value.value_or("")));
    if (!value) break;
  }
  return row;
}

}  // namespace scanlume::pgwire
