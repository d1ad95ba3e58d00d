#pragma once

// A loopback HTTP/1.1 peer that ends a kept-alive connection under a request, as a program does
// that ends while it serves: it answers the first request, then reads the next one on the same
// connection whole and closes without a word. It counts every request it has read. Afterwards
// it either goes on answering new connections, or it stops listening before that close, so that
// a new connection is refused, until it is told to listen again on the same port.
//
//   DroppingPeer peer(DroppingPeer::Afterwards::refuse);
//   client.send(get(peer.url() + "/first"));     // answered; the connection is kept
//   client.send(post(peer.url() + "/write"));    // read, then the connection is closed
//   EXPECT_EQ(peer.arrivals(), 2);

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace scanlume::httpclient::testing {

class DroppingPeer {
 public:
  enum class Afterwards { answer, refuse };
  explicit DroppingPeer(Afterwards afterwards);
  ~DroppingPeer();
  DroppingPeer(const DroppingPeer&) = delete;
  DroppingPeer& operator=(const DroppingPeer&) = delete;

  // "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string url() const { return "http://" + address(); }
  // Requests read whole so far.
  [[nodiscard]] int arrivals() const { return arrivals_; }

  // Listens on its port again, answering every request of every connection; for a peer that
  // refuses afterwards, once it has closed the dropped connection.
  void listenAgain();

 private:
  void serve(int listener, bool dropSecond);
  // Reads one request whole; false at the connection's end.
  bool readRequest(int connection);

  std::uint16_t port_ = 0;
  Afterwards afterwards_;
  std::atomic<int> listener_{-1};
  std::atomic<int> connection_{-1};  // the one being served, shut down at the end
  std::atomic<int> arrivals_{0};
  std::jthread server_;
};

}  // namespace scanlume::httpclient::testing
