/*
 * Opens the TCP stream and serves exact-length reads through a buffer whose unread bytes, from
 * begin_ to end_, carry over to the next call.
 */
#include "internal/pgwire/socket.h"

#include <algorithm>
#include <cstring>

#include "internal/netaddr/ip.h"

namespace scanlume::pgwire {

Result<Socket> Socket::connect(const std::string& host, int port,
                               std::chrono::nanoseconds timeout) {
  if (port < 1 || port > 65535) {
    return fail("dial tcp " + netaddr::joinHostPort(host, std::to_string(port)) + ": invalid port");
  }
  auto stream = sys::TcpStream::dial(host, std::to_string(port), timeout);
  if (!stream) return fail(stream.error());
  return Socket(std::move(*stream));
}

Result<void> Socket::readFull(std::span<char> out) {
  while (!out.empty()) {
    // Buffered bytes go first even for a large read, or the stream would be delivered out of
    // order.
    if (begin_ < end_) {
      size_t n = std::min(out.size(), end_ - begin_);
      std::memcpy(out.data(), buffer_.data() + begin_, n);
      begin_ += n;
      out = out.subspan(n);
      continue;
    }
    // Large bodies go straight to their destination; small reads refill the buffer.
    const bool direct = out.size() >= buffer_.size();
    auto got = stream_.readSome(direct ? out : std::span<char>(buffer_));
    if (!got) {
      if (got.error().is(ErrorKind::endOfStream)) {
        return fail(stream_.failure("read", "connection closed by the server"));
      }
      return fail(got.error());
    }
    if (direct) {
      // The buffer is empty here and stays so. If 5000 bytes are wanted and 1000 arrive, the other
      // 4000 are fewer than 4096 and the next pass refills the buffer.
      out = out.subspan(*got);
    } else {
      begin_ = 0;
      end_ = *got;
    }
  }
  return {};
}

}  // namespace scanlume::pgwire
