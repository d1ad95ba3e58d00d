#pragma once

// Blocking TCP client connections, for clients that give each connection its own threads (the
// database client, the WebSocket client): one reader, any number of writers (serialised by the
// caller), and a close that may come from any thread and wakes whoever is blocked on the
// connection. Every wait is bounded by an optional deadline; keep-alive and no-delay are on, so
// a dead peer ends the connection and small writes leave at once.
//
//   auto stream = sys::TcpStream::dial("db.local", "5432", std::chrono::seconds(5));
//   stream->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
//   stream->writeAll(request);

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sys/fd.h"

namespace scanlume::sys {

using Deadline = std::chrono::steady_clock::time_point;

// What a resolved address is, for callers that refuse some kinds of target.
enum class AddressKind { ordinary, loopback, unspecified, multicast };

// One resolved address of a host.
class Endpoint {
 public:
  Endpoint(const sockaddr* address, socklen_t size);

  [[nodiscard]] AddressKind kind() const;
  // "192.168.1.20" or "fe80::1"
  [[nodiscard]] std::string ip() const;
  [[nodiscard]] const sockaddr* address() const {
    return reinterpret_cast<const sockaddr*>(&storage_);
  }
  [[nodiscard]] socklen_t size() const { return size_; }

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// The addresses of host:port in the order the resolver gives them; an empty host is this
// machine. The error reads "dial tcp: lookup <host>: <cause>".
Result<std::vector<Endpoint>> resolve(const std::string& host, const std::string& port);

class TcpStream;

// A connect under way that nobody blocks on, for callers that wait for many at once: start it,
// wait until its descriptor is writable, then finish it.
class ConnectAttempt {
 public:
  // Starts connecting; a connect that fails at once is the error "connect: <cause>" (or
  // "socket: <cause>").
  static Result<ConnectAttempt> start(const Endpoint& endpoint);

  // What to wait for (poll's POLLOUT) on this descriptor.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Once the descriptor is writable (or failed): the connection, or "connect: <cause>".
  // `address` is the "host:port" dialled, named in the connection's errors.
  Result<TcpStream> finish(std::string address);

 private:
  explicit ConnectAttempt(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

class TcpStream {
 public:
  // Connects to the first endpoint that accepts within `timeout` (one budget for all). Error
  // texts read "dial tcp <address>: <cause>"; a time-out is of kind timeout.
  static Result<TcpStream> dial(std::span<const Endpoint> endpoints, const std::string& address,
                                std::chrono::nanoseconds timeout);
  // resolve, then dial; the address in errors is "host:port" ("[host]:port" for IPv6).
  static Result<TcpStream> dial(const std::string& host, const std::string& port,
                                std::chrono::nanoseconds timeout);

  TcpStream(TcpStream&& other) noexcept = default;
  TcpStream& operator=(TcpStream&& other) noexcept = default;

  // Bounds every later wait; nullopt waits without limit. Set it before other threads use
  // the connection.
  void setDeadline(std::optional<Deadline> deadline) { deadline_ = deadline; }
  [[nodiscard]] std::optional<Deadline> deadline() const { return deadline_; }
  // A write that can send nothing for this long fails with "i/o timeout": a peer that stops
  // reading cannot hold a writer for ever. Nullopt: no limit. Set it before other threads use
  // the connection.
  void setWriteTimeout(std::optional<std::chrono::nanoseconds> timeout) { writeTimeout_ = timeout; }

  // Reads what has arrived, at least one byte; the end of the stream is the error "EOF" of
  // kind endOfStream.
  Result<std::size_t> readSome(std::span<char> into);
  Result<void> writeAll(std::string_view bytes);
  // Ends the connection for both directions; blocked and later calls fail with
  // "use of closed network connection". Safe from any thread, any number of times.
  void close();

  // Waits until the socket is ready for `events` (poll flags); the error names `operation`.
  Result<void> waitReady(short events, std::string_view operation);
  // An error of `operation` ("read", "write") in the form "read tcp <address>: cause".
  [[nodiscard]] Error failure(std::string_view operation, std::string_view cause,
                              ErrorKind kind = ErrorKind::none) const;
  [[nodiscard]] bool closed() const { return closed_->load(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  friend class ConnectAttempt;
  TcpStream(Fd fd, std::string address);

  // The descriptor stays open until destruction, so a thread still polling it after close()
  // can never see a reused number.
  Fd fd_;
  std::string address_;
  std::optional<Deadline> deadline_;
  std::optional<std::chrono::nanoseconds> writeTimeout_;
  // Heap-held so that a moved-from connection stays valid for readers of the flag.
  std::unique_ptr<std::atomic<bool>> closed_;
};

// The text of an errno value, lower-cased at the start as socket errors read elsewhere.
std::string errnoText(int code);

}  // namespace scanlume::sys
