#pragma once

// Kept-alive HTTP/1.1 connections to one local peer, for a reverse proxy (the desktop manager's
// to the manager core). A call takes an idle connection (or opens one), writes the request and
// then blocks on socket reads for the reply, which it hands on piece by piece: the proxy's thread
// sleeps in the kernel until the peer answers, with no per-call transfer set-up in between.
//
//   ConnectionPool core("127.0.0.1:9098");
//   auto sent = core.exchange({.method = "GET", .target = "/api/status", .headers = h},
//                             {.onHead = ..., .onData = ...});

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpheaders/headers.h"

namespace scanlume::httpclient {

// One request as it goes to the peer.
struct PooledCall {
  std::string method;
  // In origin form: "/api/x?y".
  std::string target;
  // Sent as they are, Host included.
  httpheaders::Headers headers;
  // The body, read until it gives 0 bytes; none for a request without one.
  std::function<Result<std::size_t>(std::span<char>)> body{};
  // The body's length; a body without one goes chunked.
  std::optional<std::uint64_t> bodySize{};
};

// The peer's reply as it arrives. Either callback returns false to end the call, whose
// connection is then closed.
struct PooledReply {
  std::function<bool(int status, const httpheaders::Headers& headers)> onHead;
  std::function<bool(std::string_view data)> onData;
};

class ConnectionPool {
 public:
  // `address` is the peer's "host:port". At most `maxIdle` connections wait between calls;
  // one left idle for `maxIdleAge` is closed rather than reused, well before the peer's own
  // idle limit could close it under a request.
  explicit ConnectionPool(std::string address, std::size_t maxIdle = 64,
                          std::chrono::seconds maxIdleAge = std::chrono::seconds(30));
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Sends the call and streams the reply to its end. Fails before onHead when the peer cannot
  // be reached, of kind notConnected (nothing was sent, nor any of the body read), or when a
  // connection cannot be opened within 30 s, of kind timeout; fails after it when the reply
  // breaks off or a callback ended it. A kept connection that the peer had closed meanwhile is
  // replaced by a new one without the caller noticing, and no call reaches the peer twice
  // unless it is a GET or HEAD without a body: any other call checks its kept connection before
  // it is written, and fails, unrepeated, when the peer breaks the connection after it was
  // written. Safe for concurrent use.
  Result<void> exchange(const PooledCall& call, const PooledReply& reply);

  // Connections opened so far (tests: kept connections are reused).
  [[nodiscard]] std::uint64_t opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scanlume::httpclient
