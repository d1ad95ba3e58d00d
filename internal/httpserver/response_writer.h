#pragma once

// Internal to the server: the response of one request as its handler writes it, framed for
// HTTP/1.x (length, chunked, or to the close) and handed to the connection that sends it.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"

namespace scanlume::httpserver {

// What a response needs of its connection.
class ResponseSink {
 public:
  // Sends the bytes and waits until they are out (from a worker thread); false once the peer
  // is gone.
  virtual bool send(std::string bytes) = 0;
  // Sends the end of the response and goes on with the connection; does not wait. True when
  // the calling worker keeps the connection to serve its next request itself.
  virtual bool finish(std::string bytes, bool keepAlive, bool onIoThread) = 0;
  // Whether the request's body has been read to its end.
  [[nodiscard]] virtual bool bodyConsumed() const = 0;

 protected:
  ~ResponseSink() = default;
};

// The response of one request, written by its handler on a worker thread, or on the I/O thread
// where it is kept whole until the handler returns (nothing may wait for the socket there).
class Exchange final : public ResponseWriter {
 public:
  Exchange(ResponseSink& connection, const Request& request);

  Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool write(std::string_view data) override;
  bool flush() override;
  [[nodiscard]] int status() const override { return status_; }

  // Sends the rest after the handler returned and hands the connection back; true when the
  // calling worker keeps it instead (ResponseSink::finish).
  bool finish(bool requestKeepAlive, bool bodyFailed);
  // A handler that failed before it wrote anything gets a plain 500.
  void failHandler();
  [[nodiscard]] bool keepAliveForbidden() const { return keepAliveForbidden_; }

 private:
  enum class Framing { none, length, chunked, close };

  [[nodiscard]] bool bodyAllowed() const {
    return !(status_ < 200 || status_ == 204 || status_ == 304);
  }
  // The Content-Length the handler set, if it is a valid number.
  bool declaredLength();
  void startStreaming();
  std::string head(bool withLength);
  void appendBody(std::string& out);

  ResponseSink& connection_;
  const bool onIoThread_;
  const bool head_;
  const bool http10_;
  Headers headers_;
  int status_ = 0;
  std::string buffer_;
  std::uint64_t unsentHeadBody_ = 0;
  std::uint64_t declared_ = 0;
  std::uint64_t sent_ = 0;
  Framing framing_ = Framing::none;
  bool headSent_ = false;
  bool failed_ = false;
  bool keepAlive_ = true;
  bool keepAliveForbidden_ = false;
};

}  // namespace scanlume::httpserver
