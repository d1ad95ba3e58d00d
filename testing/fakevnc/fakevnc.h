#pragma once

// A terminal's VNC server for tests: it listens on a loopback TCP port, greets every
// connection with "RFB 003.008\n" as a VNC server does and then echoes what it receives, so a
// test sees bytes pass through a relay in both directions.
//
//   auto terminal = fakevnc::Terminal::start().value();
//   ... open command with device_ip 127.0.0.1 and port terminal->port() ...
//   EXPECT_EQ(viewer->receive(12), "RFB 003.008\n");

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "testing/support/eventually.h"

namespace scanlume::fakevnc {

inline constexpr std::string_view kGreeting = "RFB 003.008\n";

struct Options {
  std::string host = "127.0.0.1";
  // What a connection does after its greeting; the default echoes. It gets the connected
  // socket and returns when done (the connection is closed then).
  std::function<void(int fd)> serve;
};

class Terminal {
 public:
  static Result<std::unique_ptr<Terminal>> start(Options options = {});
  // Closes the listener and every connection, and waits for their threads.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // Connections accepted so far.
  [[nodiscard]] std::size_t connections() const;
  // Waits (real time, at most `wait`) until `count` connections have been accepted.
  bool waitConnections(std::size_t count,
                       std::chrono::milliseconds wait = testsupport::kPatience) const;
  // Closes every open connection, as a terminal whose VNC server stops.
  void dropConnections();

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes all of `bytes` to a socket; false when the peer is gone.
bool sendAll(int fd, std::string_view bytes);

}  // namespace scanlume::fakevnc
