#pragma once

// A blocking TCP connection whose every wait is bounded by an optional deadline, with a
// 4096-byte read buffer. Callers run on worker threads, so plain poll() waits are enough.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::pgwire {

using Deadline = std::chrono::steady_clock::time_point;

class Socket {
 public:
  // Opens a connection to host:port within `timeout`. Error texts follow the pattern
  // "dial tcp <address>: <cause>", the address with an IPv6 literal in brackets.
  static Result<Socket> connect(const std::string& host, int port,
                                std::chrono::nanoseconds timeout);

  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Bounds every later read and write; nullopt waits without limit.
  void setDeadline(std::optional<Deadline> deadline) { deadline_ = deadline; }

  Result<void> writeAll(std::string_view bytes);
  // Reads exactly out.size() bytes.
  Result<void> readFull(std::span<char> out);
  void close();

  const std::string& address() const { return address_; }

 private:
  Socket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}

  // Waits until the descriptor is ready for `events` or the deadline passes.
  Result<void> waitReady(short events, std::string_view operation);
  Error failure(std::string_view operation, std::string_view cause) const;

  int fd_ = -1;
  std::string address_;
  std::optional<Deadline> deadline_;
  std::array<char, 4096> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace scanlume::pgwire
