#pragma once

// The client side of RFC 6455 that the remote-screen relay needs: it opens ws:// and wss://
// connections with the upgrade handshake, writes masked frames and reads frames. No
// extensions, subprotocols, fragmentation or close handshake, and control frames are left to
// the caller to answer.
//
//   websocket::Dialer dialer({.tls = tls});
//   auto conn = dialer.dial("wss://central.example/ws/vnc/relay/control?...");
//   (*conn)->writeFrame(websocket::kBinary, bytes);
//   std::string payload;
//   auto opcode = (*conn)->readFrame(payload);

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/value.h"
#include "internal/sync/mutex.h"
#include "internal/websocket/transport.h"

namespace scanlume::websocket {

inline constexpr int kContinuation = 0;
inline constexpr int kText = 1;
inline constexpr int kBinary = 2;
inline constexpr int kClose = 8;
inline constexpr int kPing = 9;
inline constexpr int kPong = 10;

// Largest payload accepted from the server (64 MiB; exactly this much is accepted).
inline constexpr std::uint64_t kMaxFramePayload = 64ull * 1024 * 1024;
inline constexpr std::string_view kFrameTooLarge = "websocket frame too large";
inline constexpr std::string_view kRelayVersion = "1.14.12";
// A payload buffer that a frame grew past this is given back after that frame
// (releaseLargePayload): a connection that once received a large frame keeps none of it.
inline constexpr std::size_t kKeptPayloadCapacity = 1024 * 1024;

// One open connection. One thread reads; any number write; close may come from any thread.
class Conn {
 public:
  explicit Conn(std::unique_ptr<Transport> transport, std::string buffered = {});

  // Sends one final, masked frame as one write; writes of several threads never interleave.
  // A write that fails may have sent part of the frame, after which the peer can read nothing
  // more: it closes the connection, and the reader's next error is this write's. So does a
  // frame whose buffer cannot be had. The buffer of a large frame is given back once it is sent.
  Result<void> writeFrame(int opcode, std::string_view payload);
  // The value as compact JSON, objects with their keys in ascending order, in one text frame.
  Result<void> writeJSON(const json::Value& value);
  // The next frame's opcode, its payload (unmasked) in `payload`, whose storage is reused.
  // Fragments are handed up one by one. A close frame ends reading with the error "EOF" (of
  // kind endOfStream), a payload above kMaxFramePayload with kFrameTooLarge before any of it is
  // read. A payload whose buffer cannot be had is an error of this connection only.
  Result<int> readFrame(std::string& payload);
  // Closes the network connection without a close frame; blocked reads and writes fail.
  void close();

 private:
  Result<int> readNextFrame(std::string& payload);
  // Ends the connection for a frame write that failed, so that the reader's next error is this.
  Result<void> failWrite(Error error) REQUIRES(mu_);
  // Exactly out.size() bytes: "EOF" when none came, "unexpected EOF" when some did.
  Result<void> readFull(std::span<char> out);

  std::unique_ptr<Transport> transport_;
  // Bytes read from the transport and not yet handed out: the server may send its first frame
  // in the same packet as its handshake reply.
  std::string buffer_;
  std::size_t end_ = 0;
  std::size_t begin_ = 0;
  sync::Mutex mu_;  // one frame write at a time
  std::string frame_ GUARDED_BY(mu_);
  sync::Mutex failureMu_;
  std::optional<Error> writeFailure_ GUARDED_BY(failureMu_);  // the write that ended the connection
};

// Gives back the storage of a payload that grew past kKeptPayloadCapacity, once the caller is
// done with it: a connection idle after one large frame would otherwise hold that frame's
// memory for its whole life.
void releaseLargePayload(std::string& payload);

struct DialOptions {
  // One budget for the TCP connect, the TLS handshake and the upgrade exchange.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(8);
  // Needed for wss URLs.
  std::shared_ptr<TlsClient> tls;
  // Once open: a frame write that can send nothing for this long fails and ends the connection
  // (a peer that stops reading). Zero: no limit.
  std::chrono::nanoseconds writeTimeout{0};
};

class Dialer {
 public:
  explicit Dialer(DialOptions options) : options_(std::move(options)) {}

  // Opens a connection to an absolute ws:// or wss:// URL. Error texts never hold the URL's
  // query, which carries credentials.
  Result<std::unique_ptr<Conn>> dial(std::string_view url) const;

 private:
  DialOptions options_;
};

}  // namespace scanlume::websocket
