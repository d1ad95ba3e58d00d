#include "internal/sync/mutex.h"
#include "testing/fakemanagercore/fake_core.h"

#include <string_view>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/httpserver/callers.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/router.h"
#include "internal/httpserver/server.h"
#include "internal/json/value.h"
#include "internal/text/ascii.h"
#include "internal/version/version.h"

namespace scanlume::fakemanagercore {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

constexpr std::size_t kPiece = 64 * 1024;

void refuse(ResponseWriter& w, int status, std::string_view code) {
  httpserver::writeJSON(w, status,
                        json::Value::object({{"ok", false}, {"error", std::string(code)}}));
}

}  // namespace

// The pattern runs from 'a' to 'w' and repeats every 23 bytes. Since 23 doesn't divide 65536,
// pieces start differently: the second begins with 'j' (65536 % 23 = 9), so a lost or repeated
// piece shows.
char streamByte(std::uint64_t offset) {
  return static_cast<char>('a' + offset % 23);
}

FakeCore::FakeCore(std::filesystem::path dataFolder, std::string address)
    : tokenFile_(dataFolder / "manager-core-session.token") {
  (void)files::ensureDir(dataFolder, 0700);
  newToken();
  auto router = std::make_shared<httpserver::Router>();
  router->handle("/api/status", [](Request&, ResponseWriter& w) {
    httpserver::writeJSON(w, 200,
                          json::Value::object({{"ok", true}, {"version", std::string(kVersion)}}));
  });
  router->handle("/api/headers", [](Request& request, ResponseWriter& w) {
    json::Object headers;
    for (const auto& [name, value] : request.headers.fields()) {
      headers.set(text::toLowerAscii(name), value);
    }
    auto body = request.readAll(64 << 20);
    httpserver::writeJSON(w, 200,
                          json::Value::object({{"method", request.method},
                                               {"target", request.target},
                                               {"body_bytes", body ? body->size() : 0},
                                               {"headers", json::Value(std::move(headers))}}));
  });
  router->handle("/api/stream", [this](Request& request, ResponseWriter& w) {
    // The leading "0" turns an empty value into 0, where stoull would throw, and leaves "123" as
    // 123.
    const std::uint64_t total = std::stoull("0" + request.query("bytes"));
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Content-Length", std::to_string(total));
    std::string piece(kPiece, '\0');
    for (std::uint64_t sent = 0; sent < total;) {
      // For 100000 bytes the pieces are 65536 and then 34464.
      const std::size_t count =
          static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - sent));
      for (std::size_t i = 0; i < count; ++i) piece[i] = streamByte(sent + i);
      // A failed write ends the stream, and its piece isn't counted in streamed_.
      if (!w.write(std::string_view(piece.data(), count))) return;
      sent += count;
      streamed_ += count;
    }
  });
  router->handle("/api/upload", [this](Request& request, ResponseWriter& w) {
    crypto::Sha256 digest;
    std::uint64_t bytes = 0;
    std::string piece(kPiece, '\0');
    for (;;) {
      auto got = request.readBody(piece);
      if (!got) return refuse(w, 400, got.error().message);
      // Zero bytes read marks the end of the body. The digest is updated piece by piece, so the
      // whole upload is never held in memory.
      if (*got == 0) break;
      digest.update(std::string_view(piece.data(), *got));
      bytes += *got;
      uploaded_ += *got;
    }
    httpserver::writeJSON(
        w, 200,
        json::Value::object({{"ok", true}, {"bytes", bytes}, {"sha256", digest.finishHex()}}));
  });
  router->handle("/api/fail", [](Request& request, ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(std::stoi(request.query("status")));
    w.write(request.query("body"));
  });
  router->handle("/api/extensions/download", [this](Request& request, ResponseWriter& w) {
    std::string package;
    {
      // Copies the package under the lock, so a slow download doesn't block setPackage or other
      // requests.
      sync::Lock lock(mu_);
      downloadQuery_ = request.rawQuery;
      package = package_;
    }
    w.header().set("Content-Type", "application/zip");
    w.header().set("Content-Length", std::to_string(package.size()));
    w.write(package);
  });
  httpserver::ServerOptions options;
  options.address = std::move(address);
  options.writeTimeout = std::chrono::hours(1);
  auto server =
      httpserver::Server::listen(options, [this, router](Request& request, ResponseWriter& w) {
        if (!request.path.starts_with("/api/")) return httpserver::notFound(w);
        if (!httpserver::isLoopbackHost(request.host()))
          return refuse(w, 403, "local_host_required");
        const std::string site = text::toLowerAscii(request.headers.get("Sec-Fetch-Site"));
        // An absent header passes, since clients other than browsers don't normally send it.
        if (!site.empty() && site != "same-origin" && site != "none") {
          return refuse(w, 403, "cross_site_request_forbidden");
        }
        if (request.headers.has("Origin")) return refuse(w, 403, "origin_forbidden");
        {
          sync::Lock lock(mu_);
          // The exchange clears the flag, so only one call triggers the change. It comes before
          // the comparison, so that call is refused for the token it read earlier.
          if (std::exchange(newTokenAtNextCall_, false)) writeNewToken();
          if (request.headers.get("X-Corvel-Manager-Core-Token") != token_) {
            ++refusedTokens_;
            return refuse(w, 401, "local_session_required");
          }
        }
        ++calls_;
        // Looked up before the router, so a test's handler replaces a built-in route but still
        // sits behind the guard. The lock above is released by now, as servedFor takes it again.
        if (auto served = servedFor(request.path)) return served(request, w);
        router->serve(request, w);
      });
  // If listening fails, server_ stays null and address() returns an empty string.
  if (server) {
    server_ = std::move(*server);
    server_->start();
  }
}

// server_ is declared last and so destroyed first, before the members its handlers use.
FakeCore::~FakeCore() = default;

std::string FakeCore::address() const {
  return server_ ? server_->address() : std::string();
}

void FakeCore::setReply(std::string path, int status, json::Value body) {
  serve(std::move(path), [status, body = std::move(body)](Request&, ResponseWriter& w) {
    httpserver::writeJSON(w, status, body);
  });
}

void FakeCore::serve(std::string path, httpserver::Handler handler) {
  sync::Lock lock(mu_);
  served_.insert_or_assign(std::move(path), std::move(handler));
}

httpserver::Handler FakeCore::servedFor(std::string_view path) const {
  sync::Lock lock(mu_);
  auto found = served_.find(path);
  // Returns a copy, so the handler runs without the lock and may itself call serve or setReply.
  return found == served_.end() ? httpserver::Handler() : found->second;
}

void FakeCore::setPackage(std::string package) {
  sync::Lock lock(mu_);
  package_ = std::move(package);
}

std::string FakeCore::lastDownloadQuery() const {
  sync::Lock lock(mu_);
  return downloadQuery_;
}

void FakeCore::newToken() {
  sync::Lock lock(mu_);
  writeNewToken();
}

void FakeCore::newTokenAtNextCall() {
  sync::Lock lock(mu_);
  newTokenAtNextCall_ = true;
}

void FakeCore::writeNewToken() {
  // 32 random bytes give 64 hex digits. The line end goes only into the file, so a client must
  // strip it before sending the token.
  token_ = crypto::hexEncode(crypto::randomBytes(32));
  (void)files::writeFileAtomic(tokenFile_, token_ + "\n", 0600);
}

}  // namespace scanlume::fakemanagercore
