/*
 * Plays the server's side of the protocol for one client, as a script dictates. The constructor
 * opens a loopback listener and starts a thread that accepts a connection, wraps it in a Peer and
 * runs the script; when the script returns, the connection closes. The byte helpers build bodies,
 * and Peer frames and sends them or reads the client's messages back.
 */
#include "internal/pgwire/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "internal/pgwire/messages.h"

namespace scanlume::pgwire::fake {

std::string int16Bytes(int value) {
  return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// Highest byte first: 258 becomes 00 00 01 02, and -1 becomes four ff bytes.
std::string int32Bytes(int32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

std::string cstr(std::string_view text) {
  return std::string(text) + '\0';
}

std::string rowDescription(const std::vector<std::string>& names) {
  std::string body = int16Bytes(static_cast<int>(names.size()));
  for (const std::string& name : names) {
    // After the name come 18 bytes: table id, column number, type id, type size, type modifier and
    // format code.
    body += cstr(name) + int32Bytes(0) + int16Bytes(0) + int32Bytes(25) + int16Bytes(-1) +
            int32Bytes(-1) + int16Bytes(0);
  }
  return body;
}

std::string dataRow(const std::vector<std::optional<std::string>>& values) {
  std::string body = int16Bytes(static_cast<int>(values.size()));
  for (const auto& value : values) {
    // NULL has length -1 and no bytes after it, which sets it apart from an empty text with length
    // 0.
    body += int32Bytes(value ? static_cast<int32_t>(value->size()) : -1) + value.value_or("");
  }
  return body;
}

// Loops because recv may return fewer bytes than asked. A closed connection, an error and the
// receive timeout all give false; a size of 0 succeeds without touching the socket.
bool Peer::readExactly(char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd_, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> Peer::readStartup() {
  char header[4];
  if (!readExactly(header, 4)) return {};
  // The start-up message has no type byte, and its length counts its own four bytes.
  std::string body(static_cast<size_t>(readInt32(std::string_view(header, 4))) - 4, '\0');
  if (!readExactly(body.data(), body.size())) return {};
  std::vector<std::pair<std::string, std::string>> params;
  std::string_view rest = std::string_view(body).substr(4);  // protocol version
  // An empty name, seen as a lone NUL, ends the list.
  while (!rest.empty() && rest.front() != '\0') {
    std::string name(rest.substr(0, rest.find('\0')));
    rest.remove_prefix(name.size() + 1);
    std::string value(rest.substr(0, rest.find('\0')));
    rest.remove_prefix(value.size() + 1);
    params.emplace_back(std::move(name), std::move(value));
  }
  return params;
}

std::pair<char, std::string> Peer::read() {
  char header[5];
  if (!readExactly(header, 5)) return {0, {}};
  std::string body(static_cast<size_t>(readInt32(std::string_view(header + 1, 4))) - 4, '\0');
  if (!readExactly(body.data(), body.size())) return {0, {}};
  return {header[0], std::move(body)};
}

// Reads and drops what the client still sends, since the end of the stream shows only after those
// bytes.
bool Peer::waitClientClosed() {
  char byte;
  for (;;) {
    ssize_t got = ::recv(fd_, &byte, 1, 0);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

void Peer::send(char type, std::string_view body) {
  sendRaw(frameMessage(type, body));
}

// Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and end
// the test process.
void Peer::sendRaw(std::string_view bytes) {
  // The client may already have given up; the script carries on regardless.
  ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void Peer::sendAuth(int code, std::string_view data) {
  send('R', int32Bytes(code) + std::string(data));
}

FakeServer::FakeServer(Script script) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 lets the system pick a free one, which getsockname reads back. Listening starts before
  // the thread does, so a client may connect as soon as the constructor returns.
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), 1) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::jthread([this, script = std::move(script)] {
    const sys::Fd connection(::accept(listener_.get(), nullptr, nullptr));
    if (!connection) return;
    const int fd = connection.get();
    // A script waiting on a client that never writes must not hang the test run.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Peer peer(fd);
    script(peer);
  });
}

// The joinable check lets the destructor call this again after a test already has.
void FakeServer::wait() {
  if (thread_.joinable()) thread_.join();
}

FakeServer::~FakeServer() {
  // Wakes an accept() that never got a client.
  ::shutdown(listener_.get(), SHUT_RDWR);
  wait();
}

}  // namespace scanlume::pgwire::fake
