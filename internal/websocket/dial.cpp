#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "internal/crypto/crypto.h"
#include "internal/netaddr/ip.h"
#include "internal/text/text.h"
#include "internal/websocket/websocket.h"

namespace scanlume::websocket {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A status or header line longer than this is no HTTP a WebSocket server sends.
constexpr std::size_t kMaxLine = 8192;
// What is kept of a refusing reply for the error text.
constexpr std::size_t kRefusalBytes = 2048;

struct Target {
  bool secure = false;
  std::string host;        // without brackets
  std::string port;        // the URL's, else the scheme's default
  std::string hostHeader;  // as written in the URL
  std::string requestUri;
};

Result<Target> parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("parse websocket url: " + parsed.error().message());
  const boost::urls::url_view& view = *parsed;
  Target target;
  target.secure = text::toLower(view.scheme()) == "wss";
  target.host = view.host_address();
  target.port = view.port().empty() ? (target.secure ? "443" : "80") : std::string(view.port());
  target.hostHeader = view.encoded_host_and_port();
  target.requestUri = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) target.requestUri += "?" + std::string(view.encoded_query());
  return target;
}

// The reply side of the handshake: lines out of the transport, with whatever follows the
// reply's head kept for the connection's first frames.
class ReplyReader {
 public:
  explicit ReplyReader(Transport& transport) : transport_(transport) {}

  // One line with its LF.
  Result<std::string> line() {
    for (;;) {
      std::size_t end = pending_.find('\n');
      if (end != std::string::npos && end < kMaxLine) {
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return line;
      }
      if (pending_.size() >= kMaxLine) {
        return fail(fmt::format("websocket handshake: line longer than {} bytes", kMaxLine));
      }
      if (auto more = fill(); !more) return fail(more.error());
    }
  }

  // Up to `limit` bytes: what is buffered, then what arrives before the stream ends or fails.
  std::string upTo(std::size_t limit) {
    while (pending_.size() < limit && fill()) {
    }
    return pending_.substr(0, limit);
  }

  std::string rest() { return std::move(pending_); }

 private:
  Result<void> fill() {
    char chunk[4096];
    auto got = transport_.readSome(chunk);
    if (!got) return fail(got.error());
    pending_.append(chunk, *got);
    return {};
  }

  Transport& transport_;
  std::string pending_;
};

std::string acceptFor(std::string_view key) {
  return crypto::base64Encode(crypto::sha1(std::string(key) + std::string(kAcceptGuid)));
}

// Sends the upgrade request and checks the reply; the bytes after the reply's head.
Result<std::string> upgrade(Transport& transport, const Target& target) {
  const std::string key = crypto::base64Encode(crypto::randomBytes(16));
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\nUser-Agent: Scanlume-VNC-Relay/{}"
      "\r\n\r\n",
      target.requestUri, target.hostHeader, key, kRelayVersion);
  if (auto written = transport.writeAll(request); !written) return fail(written.error());

  ReplyReader reader(transport);
  auto status = reader.line();
  if (!status) return fail(status.error());
  if (status->find(" 101 ") == std::string::npos) {
    const std::string body = reader.upTo(kRefusalBytes);
    return fail(
        fmt::format("websocket handshake failed: {} {}", text::trim(*status), text::trim(body)));
  }
  std::string accept;
  bool sawAccept = false;
  for (;;) {
    auto line = reader.line();
    if (!line) return fail(line.error());
    const std::string_view trimmed = text::trim(*line);
    if (trimmed.empty()) break;
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Only one header matters, so only one is kept: a server that sends thousands cannot
    // make the relay hold them.
    if (text::toLower(text::trim(trimmed.substr(0, colon))) == "sec-websocket-accept") {
      accept = text::trim(trimmed.substr(colon + 1));
      sawAccept = true;
    }
  }
  if (!sawAccept || text::toLower(accept) != text::toLower(acceptFor(key))) {
    return fail("invalid websocket accept");
  }
  return reader.rest();
}

}  // namespace

Result<std::unique_ptr<Conn>> Dialer::dial(std::string_view url) const {
  auto target = parseTarget(url);
  if (!target) return fail(target.error());
  const Deadline deadline = std::chrono::steady_clock::now() + options_.handshakeTimeout;

  auto endpoints = sys::resolve(target->host, target->port);
  if (!endpoints) return fail(endpoints.error());
  auto connection =
      sys::TcpStream::dial(*endpoints, netaddr::joinHostPort(target->host, target->port),
                           deadline - std::chrono::steady_clock::now());
  if (!connection) return fail(connection.error());
  connection->setDeadline(deadline);

  std::unique_ptr<Transport> transport;
  if (target->secure) {
    if (!options_.tls) return fail("tls: no client settings for a wss url");
    auto secured = options_.tls->handshake(std::move(*connection), target->host);
    if (!secured) return fail(secured.error());
    transport = std::move(*secured);
  } else {
    transport = plainTransport(std::move(*connection));
  }

  auto rest = upgrade(*transport, *target);
  if (!rest) {
    transport->close();
    return fail(rest.error());
  }
  transport->setDeadline(std::nullopt);
  if (options_.writeTimeout > std::chrono::nanoseconds::zero()) {
    transport->setWriteTimeout(options_.writeTimeout);
  }
  return std::make_unique<Conn>(std::move(transport), std::move(*rest));
}

}  // namespace scanlume::websocket
