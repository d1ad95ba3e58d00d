#pragma once

// Loopback sockets for fuzz targets whose reader sits behind a real connection.

#include <string_view>

namespace scanlume::fuzz {

// Sends the bytes (a peer that stops reading cuts them short), ends the sending side, reads
// and drops whatever comes back until the peer closes, and closes the descriptor. A peer that
// neither reads nor closes for 10 seconds is a hang: the process aborts. When `doneFd` (a
// pipe's reading end) becomes readable, the peer is known to be finished and nothing more is
// waited for.
void sendAllThenDrain(int fd, std::string_view bytes, int doneFd = -1);

// A connected descriptor to 127.0.0.1:port; aborts when none can be had.
int connectLoopback(int port);

// A listening socket on 127.0.0.1 with a free port.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The next connection; aborts when none comes within 10 seconds.
  int accept();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace scanlume::fuzz
