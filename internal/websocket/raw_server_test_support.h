#pragma once

// A loopback server for the WebSocket client's tests that sends exactly the bytes a case needs.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/crypto/crypto.h"
#include "testing/fakecentral/server_frame.h"

namespace scanlume::websocket::testing {

// The value of a header line of a request head; empty when it has none.
inline std::string headerValue(std::string_view head, std::string_view name) {
  const std::size_t at = head.find(std::string(name) + ": ");
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + name.size() + 2;
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

// The Sec-WebSocket-Accept value that answers the upgrade request.
inline std::string acceptValue(std::string_view request) {
  return crypto::base64Encode(crypto::sha1(headerValue(request, "Sec-WebSocket-Key") +
                                           "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

// The reply head that opens the connection with the accept value given.
inline std::string switching(std::string_view accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept) + "\r\n\r\n";
}

using fakecentral::serverFrame;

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
  // Every byte, waiting while the client does not read; false once the connection has failed.
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Accepts the client, reads its upgrade request and opens the WebSocket; the request head.
  std::string acceptUpgrade() {
    const std::string request = acceptRequest();
    send(switching(acceptValue(request)));
    return request;
  }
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
