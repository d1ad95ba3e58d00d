#pragma once

// A scripted PostgreSQL server on a real loopback socket, for answers no real server gives.
// It accepts one connection and runs the script on its own thread; the script speaks raw
// protocol through Peer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/sys/fd.h"

namespace scanlume::pgwire::fake {

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}

  // The start-up message's parameters as name/value pairs; empty when the client went away.
  std::vector<std::pair<std::string, std::string>> readStartup();
  // One typed message from the client; type 0 when the client went away.
  std::pair<char, std::string> read();
  void send(char type, std::string_view body);
  void sendRaw(std::string_view bytes);
  // Sends an authentication request with `code` and `data`.
  void sendAuth(int code, std::string_view data = {});
  void sendReady() { send('Z', "I"); }
  // True once the client has closed its end (false when it keeps it open for 5 seconds).
  bool waitClientClosed();

 private:
  bool readExactly(char* out, size_t n);
  int fd_;
};

class FakeServer {
 public:
  using Script = std::function<void(Peer&)>;

  explicit FakeServer(Script script);
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer();

  // Waits until the script has run to its end.
  void wait();

  int port() const { return port_; }

 private:
  sys::Fd listener_;
  int port_ = 0;
  std::jthread thread_;
};

// Big-endian 16- and 32-bit integers and NUL-terminated texts, for building bodies.
std::string int16Bytes(int value);
std::string int32Bytes(int32_t value);
std::string cstr(std::string_view text);
// A RowDescription for text columns with these names.
std::string rowDescription(const std::vector<std::string>& names);
// A DataRow; nullopt values are SQL NULL.
std::string dataRow(const std::vector<std::optional<std::string>>& values);

}  // namespace scanlume::pgwire::fake
