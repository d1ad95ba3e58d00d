#pragma once

// The database connection's byte stream: a TCP stream with a 4096-byte read buffer, so that the
// many small reads of message headers cost no system call each. Callers run on worker threads,
// so blocking waits bounded by a deadline are enough.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sys/tcp.h"

namespace scanlume::pgwire {

using Deadline = sys::Deadline;

class Socket {
 public:
  // Opens a connection to host:port within `timeout`. Error texts follow the pattern
  // "dial tcp <address>: <cause>", the address with an IPv6 literal in brackets.
  static Result<Socket> connect(const std::string& host, int port,
                                std::chrono::nanoseconds timeout);

  // Bounds every later read and write; nullopt waits without limit.
  void setDeadline(std::optional<Deadline> deadline) { stream_.setDeadline(deadline); }

  Result<void> writeAll(std::string_view bytes) { return stream_.writeAll(bytes); }
  // Reads exactly out.size() bytes.
  Result<void> readFull(std::span<char> out);
  void close() { stream_.close(); }

 private:
  explicit Socket(sys::TcpStream stream) : stream_(std::move(stream)) {}

  sys::TcpStream stream_;
  std::array<char, 4096> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace scanlume::pgwire
