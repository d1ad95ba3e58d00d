#pragma once

// A stand-in for the manager core on a real loopback listener, for the desktop manager's tests
// and benchmark: it writes its token file as the core does (64 hex digits and a line end) and
// guards every /api/ request like the core (loopback Host, no cross-site fetch, no foreign
// Origin, its token; {"ok": false, "error": code} otherwise). Its routes:
//   /api/status              {"ok": true, "version": ...}
//   /api/headers             the request's headers as a JSON object, and its method and target
//   /api/stream?bytes=N      N bytes of a repeating pattern, streamed in 64 KiB pieces
//   /api/upload              reads the body and answers {"ok": true, "bytes", "sha256"}
//   /api/fail?status=N&body= that status with that body
//   /api/extensions/download the package the test set, whatever the query asks
// and whatever a test sets with setReply or serve (which also replace the routes above).
// Anything else gets the plain 404, as the core's router does.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpheaders/headers.h"
#include "internal/httpserver/http.h"
#include "internal/json/value.h"
#include "internal/sync/mutex.h"

namespace scanlume::httpserver {
class Server;
}

namespace scanlume::fakemanagercore {

// The byte at `offset` of a /api/stream body.
char streamByte(std::uint64_t offset);

class FakeCore {
 public:
  // Writes a new token file in `dataFolder` and listens on `address` ("127.0.0.1:0": any port).
  FakeCore(std::filesystem::path dataFolder, std::string address = "127.0.0.1:0");
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  // "127.0.0.1:<port>"
  [[nodiscard]] std::string address() const;
  [[nodiscard]] const std::string& token() const { return token_; }
  // A restart: a new token in the file; the old one is refused from now on.
  void newToken();
  // A restart between a client's read of the token file and its call: the next call finds the
  // new token already in the file, and is refused for the one it carries.
  void newTokenAtNextCall();
  // Calls refused for their token.
  [[nodiscard]] int refusedTokens() const { return refusedTokens_; }
  // Every request for the path (any method, any query) is answered with this status and JSON
  // body from now on: a core's status with its "connector" section, its configuration, ...
  void setReply(std::string path, int status, json::Value body);
  // Every request for the path is handed to the test's handler from now on, behind the guard:
  // for answers that depend on the request or on the test's own state.
  void serve(std::string path, httpserver::Handler handler);

  // Requests that reached a route, and body bytes /api/stream has handed to the server so far.
  [[nodiscard]] int calls() const { return calls_; }
  [[nodiscard]] std::uint64_t streamed() const { return streamed_; }
  // Body bytes /api/upload has read so far.
  [[nodiscard]] std::uint64_t uploaded() const { return uploaded_; }

  // The file every /api/extensions/download gets.
  void setPackage(std::string package);
  // The query of the last /api/extensions/download request.
  [[nodiscard]] std::string lastDownloadQuery() const;

 private:
  std::filesystem::path tokenFile_;
  mutable sync::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  bool newTokenAtNextCall_ GUARDED_BY(mu_) = false;
  void writeNewToken() REQUIRES(mu_);
  std::map<std::string, httpserver::Handler, std::less<>> served_ GUARDED_BY(mu_);
  httpserver::Handler servedFor(std::string_view path) const;
  std::string package_ GUARDED_BY(mu_);
  std::string downloadQuery_ GUARDED_BY(mu_);
  std::atomic<int> calls_{0};
  std::atomic<int> refusedTokens_{0};
  std::atomic<std::uint64_t> streamed_{0};
  std::atomic<std::uint64_t> uploaded_{0};
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace scanlume::fakemanagercore
