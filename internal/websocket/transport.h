#pragma once

// The byte stream under a WebSocket: plain TCP for ws, TLS over TCP for wss. One reader and
// one writer may work at the same time; close may come from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sys/tcp.h"

namespace scanlume::websocket {

using Deadline = sys::Deadline;

class Transport {
 public:
  virtual ~Transport() = default;
  // At least one byte; the end of the stream is the error "EOF" of kind endOfStream.
  virtual Result<std::size_t> readSome(std::span<char> into) = 0;
  virtual Result<void> writeAll(std::string_view bytes) = 0;
  virtual void close() = 0;
  // Bounds every later wait (nullopt: none); set before other threads use the transport.
  virtual void setDeadline(std::optional<Deadline> deadline) = 0;
  // See sys::TcpStream::setWriteTimeout.
  virtual void setWriteTimeout(std::optional<std::chrono::nanoseconds> timeout) = 0;
};

std::unique_ptr<Transport> plainTransport(sys::TcpStream connection);

// Client TLS settings shared by every connection of a program.
class TlsClient {
 public:
  // Trusts the platform's roots, or only the certificates in caFile when one is named.
  static Result<std::shared_ptr<TlsClient>> create(const std::string& caFile = {});
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // TLS 1.2 or later over the connection, with the server's certificate checked against the
  // trusted roots and `host` (a name, sent as SNI, or an IP literal). The handshake is bounded
  // by the connection's deadline. Errors begin with "tls: ".
  Result<std::unique_ptr<Transport>> handshake(sys::TcpStream connection, const std::string& host);

  struct Context;

 private:
  explicit TlsClient(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

}  // namespace scanlume::websocket
