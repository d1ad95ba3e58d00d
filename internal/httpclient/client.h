#pragma once

// Outbound HTTP for every program of the system, over libcurl: a whole-call time limit, a cap
// on the response body, proxies from the environment (http_proxy, https_proxy, no_proxy),
// TLS 1.2 or later with certificate and host verification, and a redirect policy per client.
// Error texts carry the method and the URL with user information and credential-like query
// values redacted, e.g. `Get "https://host/a?token=REDACTED": время ожидания истекло`. A transport
// failure's kind tells whether the request may have reached the peer: notConnected (it did not:
// "нет соединения с 127.0.0.1:9098"), connectionLost (it may have), timeout, aborted. Only a GET
// or HEAD without a body goes out a second time within one call (on a new connection, when a
// kept one ended with nothing read); any other request goes out at most once, and a call whose
// request went out fails as connectionLost whatever follows.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/httpheaders/headers.h"
#include "internal/json/value.h"

namespace scanlume::httpclient {

using httpheaders::Headers;

struct ClientOptions {
  // The whole call: connection, redirects, request and response body.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Setting up a connection: the TCP connection, and for https the TLS handshake as well, which
  // may take `tlsHandshakeTimeout` more.
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  // From the start of a request to its response header; 0: only the whole-call limit.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // How long a request with a body waits for "100 Continue" before sending it anyway.
  std::chrono::milliseconds expectContinueTimeout = std::chrono::seconds(1);
  // Largest response body accepted; 0: no cap.
  std::size_t maxResponseBytes = 0;
  // Redirects are followed (http and https only) until this many have been followed; one
  // more fails the call with "too_many_redirects". Credentials (user information,
  // Authorization, Proxy-Authorization, Cookie) never go to another host or port.
  bool followRedirects = true;
  int maxRedirects = 10;
  // Redirects stay on the first request's host: the same scheme and port, or the step from
  // http to https; anything else fails the call with "redirect to another host refused".
  // Credentials then travel with every redirect followed. For calls that carry secrets a
  // redirect must not hand elsewhere.
  bool sameHostRedirectsOnly = false;
  // Further headers that carry credentials, kept back like Authorization from another origin.
  std::vector<std::string> credentialHeaders{};
  // Idle connections kept open for reuse, in all and to one host (scheme, host and port), and
  // how long an idle one may be reused. Past the total the longest idle one is closed.
  std::size_t maxIdleConnections = 16;
  std::size_t maxIdleConnectionsPerHost = 16;
  std::chrono::seconds idleConnectionTimeout{90};
  // HTTP/2 where a server offers it in the TLS handshake; HTTP/1.1 otherwise.
  bool http2 = true;
};

// A request body read piece by piece while it is sent: fills the span and gives the count, 0
// at its end; an error ends the call with that error.
using BodySource = std::function<Result<std::size_t>(std::span<char>)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A limit on this whole call shorter than the client's own; 0: the client's limit.
  std::chrono::milliseconds timeout{0};
  // Instead of `body`, a body too large to hold (a proxied upload): sent as it is read, with
  // Content-Length `bodySize` when that is known, else chunked. It cannot be sent twice, so a
  // call with one follows no redirect: the redirect is its response.
  BodySource bodySource{};
  std::optional<std::uint64_t> bodySize{};
};

// A JSON request: the value as compact JSON with Content-Type "application/json".
Request jsonRequest(std::string method, std::string url, const json::Value& body);

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty for streamed calls
  std::string url;   // after redirects

  [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
  // The body parsed as JSON.
  [[nodiscard]] Result<json::Value> json() const;
};

// Callbacks of a streamed call. onHead sees the final response's status and headers before its
// body; onData gets the body piece by piece. Either returns false to end the call, which then
// fails with "aborted".
// A stop request ends the call, even one waiting for a held reply, with "aborted".
struct Stream {
  std::function<bool(const Response& head)> onHead;
  std::function<bool(std::string_view data)> onData;
  std::stop_token stop{};
};

// What bounds calls from outside a client: the caller's stop request, which ends a call under
// way with "aborted", and an overall deadline on the caller's clock, shared by every call of one
// piece of work (all the requests of one upload, say), each of which keeps its own limit too.
struct CallContext {
  std::stop_token stop{};
  std::optional<clock::SteadyTime> deadline{};
  clock::Clock* clock = nullptr;  // the machine's when null

  // A context ending `limit` from now on the clock.
  static CallContext within(clock::Clock& clock, clock::Duration limit, std::stop_token stop = {}) {
    return {std::move(stop), clock.steadyNow() + limit, &clock};
  }
};

// The limit of the next call of a context: `own`, shortened to the time the context leaves. Fails
// with "context canceled" once a stop is requested and with "context deadline exceeded" once the
// deadline has passed, so that no further call starts.
Result<std::chrono::milliseconds> callLimit(const CallContext& context,
                                            std::chrono::milliseconds own);

// Whether a request for the URL can be made at all: an absolute http or https URL that the
// transfer layer reads. The error ("invalid URL", "unsupported protocol scheme ...") is the one a
// call to that URL would fail with.
Result<void> checkRequestURL(std::string_view url);

class Client;

// Sends the request and keeps at most `limit` bytes of the reply body. A reply cut there, or
// broken off while its body arrived, gives what was read; a failure before the reply's head
// is the error.
// A stop request on `stop` ends the call with "aborted".
Result<Response> sendReadingAtMost(Client& client, const Request& request, std::size_t limit,
                                   std::stop_token stop = {});

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any status is a result; only transport failures, time-outs, the cap and the redirect
  // policy are errors. A stop request ends the call with "aborted".
  Result<Response> send(const Request& request, std::stop_token stop = {});
  Result<Response> stream(const Request& request, const Stream& stream);

  [[nodiscard]] const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace scanlume::httpclient
