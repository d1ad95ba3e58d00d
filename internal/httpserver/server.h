#pragma once

// The HTTP/1.1 server shared by every listener of the system. I/O threads read and parse
// requests and write responses; handlers run on a worker pool and may block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/sync/thread_start.h"

namespace scanlume::httpserver {

struct ServerOptions {
  // "host:port"; port 0 picks a free port (tests).
  std::string address = "127.0.0.1:0";
  // From the first byte of a request to the end of its headers.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // From the first byte of a request to the end of its body.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  // From the end of the request headers to the end of the response.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(300);
  // Between requests on a kept-alive connection.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  // How long a closing connection keeps reading what the client still sends, so that the
  // client sees the reply instead of a reset.
  std::chrono::milliseconds lingerTimeout = std::chrono::milliseconds(500);
  // Once a request's headers are read, its body must keep arriving at minBodyRate bytes a
  // second on average after bodyGrace, or its read fails with a timeout: a slow sender is cut
  // off in seconds rather than at the read time-out. 0 leaves only the read time-out.
  std::chrono::milliseconds bodyGrace = std::chrono::seconds(5);
  std::size_t minBodyRate = 0;
  // Open connections from one client address; one more is closed as soon as it is accepted.
  // 0 for no cap.
  std::size_t maxConnectionsPerClient = 0;
  // Request line and header fields together.
  std::size_t maxHeaderBytes = 32768;
  std::size_t ioThreads = 2;
  // A request without a body is first offered to the handler on the I/O thread that read it,
  // which saves handing it to a worker and the reply back; a handler that may block moves it
  // to a worker (Request::moveToWorker), as the Router does for every route not registered as
  // quick. Off: every request goes to a worker.
  bool tryOnIoThread = false;
  // After a reply on a kept-alive connection, the worker that served it waits this long for
  // the client's next request and serves that itself, which saves the hand-offs to the I/O
  // thread and on to a worker. Each connection then holds a worker for that long after its
  // reply: for servers with few connections, which each send requests back to back. 0: every
  // request goes through the I/O thread.
  std::chrono::microseconds keepWorkerFor{0};
  // Handlers running at once; above the request limiter's maximum, so that the limiter and
  // not the pool refuses excess requests.
  std::size_t maxWorkers = 256;
  // Runs once the address is bound, before the socket listens: what a client must find in
  // place once it can connect (a token file it reads) is put there by it, and a start that
  // finds the address listened on already never touches it. Its error fails listen, as it
  // stands.
  std::function<Result<void>()> beforeListen = nullptr;
  // Called by stop() once every running handler has returned, before the I/O threads end:
  // tests drive what arrives in that moment with it.
  std::function<void()> onHandlersDrained = nullptr;
  // Starts the I/O threads, the deadline sweep and the workers; tests give one that fails.
  sync::ThreadStarter startThread = sync::startThread;
};

// Raises this process's soft limit of open descriptors to its hard limit: each connection
// takes one, and the soft limit a process inherits is often 1,024.
Result<void> raiseOpenFileLimit();

class Server {
 public:
  // Binds the socket, runs beforeListen and listens; nothing is served before start or serve,
  // so connections made meanwhile wait in the backlog. Once it returns the address is this
  // server's alone: another socket may bind it beside this one while neither listens.
  static Result<std::unique_ptr<Server>> listen(ServerOptions options, Handler handler);
  ~Server();  // stops

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, e.g. "127.0.0.1:41234".
  [[nodiscard]] std::string address() const;
  [[nodiscard]] std::uint16_t port() const;

  // Serves on background threads. When a thread of its own cannot start, the server stops
  // and that is the error (serve gives it too).
  Result<void> start();
  // Serves until the listener fails (the error) or stop is called (success).
  Result<void> serve();
  // Stops accepting, closes every connection and waits for running handlers to return.
  void stop();
  // The graceful form: stops accepting at once and lets running requests finish for up to
  // `limit`, then stops. Fails with "context deadline exceeded" when requests were still
  // running at the limit (they are then cut off as by stop).
  Result<void> shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace scanlume::httpserver
