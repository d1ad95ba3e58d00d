/*
 * Builds request bytes, sends them over a blocking IPv4 socket and parses what comes back.
 * Received bytes collect in pending_, from which read cuts one response at a time; what follows it
 * stays there for the next read on the same connection. Failures are not thrown by the socket
 * calls: a failed connection shows in connected(), a failed send in its result, and a response cut
 * short in ok staying false.
 */
#include "internal/httpserver/raw_client_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace scanlume::httpserver::testing {

std::string requestBytes(const RawRequest& request) {
  std::string bytes =
      request.method + " " + request.target + " HTTP/1.1\r\nHost: " + request.host + "\r\n";
  if (request.close) bytes += "Connection: close\r\n";
  for (const std::string& header : request.headers) bytes += header + "\r\n";
  // An empty POST still sends "Content-Length: 0", while an empty GET sends no length at all.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    bytes += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  return bytes + "\r\n" + request.body;
}

RawConnection::RawConnection(std::uint16_t port, std::string_view sourceAddress) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, std::string(sourceAddress).c_str(), &source.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  // The port is left to connect, which can reuse one that another peer's connection holds;
  // many short connections would otherwise run out of ports.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  // The source address must be bound before connect, which would otherwise choose one itself.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd_);
    // connected() now gives false, and setReadLimit and the destructor leave the closed descriptor
    // alone.
    fd_ = -1;
  }
  setReadLimit(std::chrono::seconds(10));
}

void RawConnection::setReadLimit(std::chrono::milliseconds limit) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // 1500 ms becomes 1 s and 500000 µs. A limit of zero would make reads wait without end, as
  // SO_RCVTIMEO takes zero for no time-out.
  timeval timeout{static_cast<time_t>(micros / 1000000),
                  static_cast<suseconds_t>(micros % 1000000)};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed peer into an error instead of a SIGPIPE that would end the test
    // program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends whatever one recv gives to pending_. End of stream, an error and a passed read limit all
// give false.
bool RawConnection::fill() {
  char chunk[65536];
  ssize_t n;
  // With a receive time-out set, a signal (such as SIGCHLD when the process under test ends a
  // child of its own) interrupts the call instead of restarting it.
  while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Reads past pending_ and drops what it receives, so a response still wanted must be read first.
// Running into the read limit gives false, as the peer has not closed by then.
bool RawConnection::closedByPeer(std::size_t maxBytes) {
  std::size_t received = 0;
  while (received <= maxBytes) {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    received += static_cast<std::size_t>(n);
  }
  return false;
}

RawResponse RawConnection::read(bool headRequest) {
  RawResponse response;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return response;
  }
  const std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the status code starts at index 9.
  response.status = std::atoi(head.substr(9, 3).c_str());
  std::size_t line = head.find("\r\n");
  // line stands on the line break before a field, so the first turn skips the status line. A name
  // that comes twice keeps its last value.
  while (line != std::string::npos) {
    const std::size_t next = head.find("\r\n", line + 2);
    const std::string field =
        head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    const std::size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers[name] = value;
    line = next;
  }
  // These responses end with their head even when it states a Content-Length; waiting for a body
  // would run into the read limit.
  if (headRequest || response.status == 204 || response.status == 304 || response.status < 200) {
    response.ok = true;
    return response;
  }
  if (response.headers.count("content-length")) {
    const std::size_t length = std::stoul(response.headers["content-length"]);
    while (pending_.size() < length) {
      if (!fill()) return response;
    }
    response.body = pending_.substr(0, length);
    pending_.erase(0, length);
  } else if (response.headers["transfer-encoding"] == "chunked") {
    while (true) {
      std::size_t lineEnd;
      while ((lineEnd = pending_.find("\r\n")) == std::string::npos) {
        if (!fill()) return response;
      }
      // For "5\r\nhello\r\n" lineEnd is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes must be there
      // before the chunk is taken out. The last chunk, "0\r\n\r\n", is removed the same way before
      // the loop ends, which leaves pending_ at the next response.
      const std::size_t size = std::stoul(pending_.substr(0, lineEnd), nullptr, 16);
      while (pending_.size() < lineEnd + 2 + size + 2) {
        if (!fill()) return response;
      }
      response.body += pending_.substr(lineEnd + 2, size);
      pending_.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    while (fill()) {
    }
    response.body = std::move(pending_);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    pending_.clear();
  }
  response.ok = true;
  return response;
}

RawResponse exchange(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  // The result of send is not needed: a reply given before the whole request was taken is still
  // read, and without one ok stays false.
  connection.send(request);
  return connection.read();
}

}  // namespace scanlume::httpserver::testing
