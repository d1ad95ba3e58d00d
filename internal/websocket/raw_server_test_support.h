#pragma once

// A loopback server for the WebSocket client's tests that sends exactly the bytes a case needs.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace scanlume::websocket::testing {

// A listening loopback socket whose accepted connection the test drives byte by byte.
class RawServer {
 public:
  RawServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RawServer() {
    if (peer_ >= 0) ::close(peer_);
    if (listener_ >= 0) ::close(listener_);
  }

  std::string url(std::string_view target = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }

  std::uint16_t port() const { return port_; }

  void accept() { peer_ = ::accept(listener_, nullptr, nullptr); }
  // Accepts the client and reads its request head.
  std::string acceptRequest() {
    accept();
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(peer_, &c, 1, 0) == 1) head += c;
    return head;
  }
  void send(std::string_view bytes) { ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::string receive(std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(peer_, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  void closePeer() {
    ::close(peer_);
    peer_ = -1;
  }
  void closeListener() {
    ::close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace scanlume::websocket::testing
