#pragma once

// The types every route handler sees: the request, its body stream and the response writer.
// Handlers run on worker threads and may block (databases, files, outbound calls); reading the
// body and flushing the response wait for the socket. Short handlers may be run on the I/O
// thread instead (Request::onIoThread).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/httpheaders/headers.h"

namespace scanlume::httpserver {

using httpheaders::Headers;
using httpheaders::trimSpace;

// The request body as it arrives. read gives 0 once the body has ended.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> read(std::span<char> into) = 0;
};

// A body held in memory, for requests made without a connection.
class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> into) override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// Whether the client of a request is still there; given to the request by its connection.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  // The first call starts the watching; stop is requested once the client has gone.
  virtual std::stop_token gone() = 0;
};

inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

class Request {
 public:
  Request() = default;
  Request(std::string method, std::string target, std::string body = {});

  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request target as sent, e.g. "/api/product/12%2F3?x=1"
  std::string path;      // the target's path, percent-decoded: "/api/product/12/3"
  std::string rawQuery;  // the target's query without "?", not decoded: "x=1"
  Headers headers;
  std::string remoteAddress;  // the connection's peer: "192.168.1.20:40000" or "[::1]:50123"
  int versionMajor = 1;
  int versionMinor = 1;
  // The declared Content-Length; none for a chunked or absent body.
  std::optional<std::uint64_t> contentLength;

  [[nodiscard]] std::string host() const { return headers.get("Host"); }
  // The first value of a query parameter, decoded ('+' is a space); "" when absent.
  [[nodiscard]] std::string query(std::string_view key) const;

  // Reads the next part of the body; 0 once it has ended.
  Result<std::size_t> readBody(std::span<char> into);
  // Reads the rest of the body; fails with kBodyTooLarge when it holds more than max bytes.
  Result<std::string> readAll(std::size_t max);
  // Reads at most max bytes and leaves the rest unread.
  Result<std::string> readPrefix(std::size_t max);

  // Reading more than cap bytes of the body from here on fails with kBodyTooLarge, and the
  // connection is closed after the reply.
  void limitBody(std::uint64_t cap) { bodyCap_ = cap; }
  // Whether a body read failed; the connection is not reused then.
  [[nodiscard]] bool bodyFailed() const { return bodyFailed_; }

  void setBody(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }

  // Stop is requested once the client has gone: its connection ended, or broke, while the
  // handler ran. A handler that waits or calls out on the client's behalf gives up then instead
  // of working for no one. The connection watches from the first call on, once the body has
  // been read to its end; a request without a connection never stops.
  [[nodiscard]] std::stop_token clientGone() { return watch_ ? watch_->gone() : std::stop_token(); }
  // For the server, or a test standing in for a connection.
  void watchClientWith(std::unique_ptr<ClientWatch> watch) { watch_ = std::move(watch); }

  // Whether the handler runs on the connection's I/O thread (see
  // ServerOptions::tryOnIoThread). There it must neither block nor stream: a handler that
  // would calls moveToWorker() before it writes anything and returns; it is then called again,
  // from the start, on a worker thread.
  [[nodiscard]] bool onIoThread() const { return onIoThread_; }
  void moveToWorker() { movedToWorker_ = true; }
  [[nodiscard]] bool movedToWorker() const { return movedToWorker_; }
  // For the server.
  void startOnIoThread() { onIoThread_ = true; }
  void startOnWorker() {
    onIoThread_ = false;
    movedToWorker_ = false;
  }

 private:
  std::unique_ptr<BodyReader> body_;
  std::unique_ptr<ClientWatch> watch_;
  std::optional<std::uint64_t> bodyCap_;
  std::uint64_t bodyRead_ = 0;
  bool bodyFailed_ = false;
  bool onIoThread_ = false;
  bool movedToWorker_ = false;
};

// Writes one response: set headers, then writeHeader (or let the first write imply 200), then write
// the body in as many pieces as needed. Small bodies are sent whole with a Content-Length when the
// handler returns; larger ones stream as they are written (chunked, unless the handler set
// Content-Length).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after writeHeader are not sent.
  virtual Headers& header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // False once the peer is gone or the write failed; the handler should stop then.
  virtual bool write(std::string_view data) = 0;
  // Sends what is buffered now (the head included).
  virtual bool flush() = 0;

  // 0 until writeHeader or the first write.
  [[nodiscard]] virtual int status() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

}  // namespace scanlume::httpserver
