#pragma once

// Loopback ports for tests that start listeners of their own or programs that listen.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace scanlume::testsupport {

// A loopback port that was free a moment ago (the system picked it and it was released).
std::uint16_t freeLoopbackPort();
// A UDP port on all IPv4 addresses that was free a moment ago, the same way.
std::uint16_t freeUdpPort();

// A loopback port held by a listening socket for the holder's life: a port nobody else can
// take.
class TakenPort {
 public:
  TakenPort();
  ~TakenPort();
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port where calls fail as they do while a program restarts: refused (bound, never
// listening), or taken and ended before any reply, closed or reset.
class SilentPeer {
 public:
  enum class Ending { refuse, close, reset };
  explicit SilentPeer(Ending ending);
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;
  // Connections taken so far.
  [[nodiscard]] int taken() const { return taken_; }

 private:
  std::uint16_t port_ = 0;  // before fd_: binding sets it
  int fd_ = -1;
  std::atomic<int> taken_{0};
  std::jthread taker_;
};

}  // namespace scanlume::testsupport
