#pragma once

// Loopback ports for tests that start listeners of their own or programs that listen.

#include <cstdint>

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

}  // namespace scanlume::testsupport
