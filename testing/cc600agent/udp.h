#pragma once

// The Agent's side of the datagrams: announcements sent from a chosen source address, and the
// listener on which rebind datagrams arrive.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sys/fd.h"

namespace scanlume::cc600agent {

// Sends one datagram from `source` (an IPv4 address, port chosen by the system) to
// `host`:`port`.
Result<void> sendDatagram(std::string_view source, std::string_view host, std::uint16_t port,
                          std::string_view bytes);

struct Datagram {
  std::string sender;  // dotted IPv4 address
  std::string bytes;
};

class UdpListener {
 public:
  // Bound to the IPv4 address and port (0: chosen by the system).
  static Result<UdpListener> bind(std::string_view address, std::uint16_t port);

  std::uint16_t port() const { return port_; }
  // The next datagram, none when none arrives within `wait`.
  std::optional<Datagram> receive(std::chrono::milliseconds wait);

 private:
  UdpListener(sys::Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  sys::Fd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace scanlume::cc600agent
