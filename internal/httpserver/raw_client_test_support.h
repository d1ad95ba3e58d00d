#pragma once

// A bare HTTP/1.1 client over a POSIX socket for the server's tests: it sends exactly the
// bytes a test gives, can bind a chosen 127.0.0.x source address and can hold a request
// half-sent.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scanlume::httpserver::testing {

// A request as a test writes it byte for byte.
struct RawRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string host = "127.0.0.1";
  std::vector<std::string> headers{};  // "Name: value", after Host and Connection
  std::string body{};
  bool close = true;  // sends "Connection: close"
};

// The request's bytes: the request line, Host, "Connection: close" when asked, the headers,
// Content-Length when there is a body or the method carries one (POST, PUT), and the body.
std::string requestBytes(const RawRequest& request);

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool ok = false;  // a whole response was read
};

class RawConnection {
 public:
  RawConnection(std::uint16_t port, std::string_view sourceAddress = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // How long a read waits for the peer before it fails: ten seconds unless set.
  void setReadLimit(std::chrono::milliseconds limit);
  bool send(std::string_view bytes);
  // Reads one response; a body is read by Content-Length, chunks or to the end of the stream.
  RawResponse read(bool headRequest = false);
  // True when the peer closed the connection (reads give end of stream or a reset) before
  // more than maxBytes arrived.
  bool closedByPeer(std::size_t maxBytes = 64 << 20);

 private:
  bool fill();
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
RawResponse exchange(std::uint16_t port, std::string_view request);

}  // namespace scanlume::httpserver::testing
