#include "manager/shell/core/reverse_proxy.h"

#include <array>
#include <utility>

#include "internal/httpserver/callers.h"
#include "internal/text/ascii.h"
#include "internal/version/version.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager {

namespace {

// Headers of one connection, never passed on (Transfer-Encoding and Content-Length are set
// anew by whoever frames the body next).
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",        "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer",
    "Transfer-Encoding", "Upgrade",    "Proxy-Connection"};

// What a browser says about the page that made the call; the core would refuse a foreign one.
constexpr std::array<std::string_view, 5> kBrowserHeaders = {
    "Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Sec-Fetch-User"};

bool dropped(std::string_view name, const httpheaders::Headers& headers) {
  for (std::string_view hop : kHopByHop) {
    if (text::equalsIgnoreAsciiCase(name, hop)) return true;
  }
  // And the fields the Connection header names as this hop's own.
  for (const auto& [field, value] : headers.fields()) {
    if (!text::equalsIgnoreAsciiCase(field, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (text::equalsIgnoreAsciiCase(httpheaders::trimSpace(rest.substr(0, comma)), name)) {
        return true;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return false;
}

// The target in origin form ("/api/x?y"), also when the page sent it in absolute form.
std::string_view originForm(std::string_view target) {
  if (target.starts_with('/')) return target;
  const std::size_t scheme = target.find("://");
  const std::size_t path =
      scheme == std::string_view::npos ? std::string_view::npos : target.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : target.substr(path);
}

// The request as it goes on to the core, but for the core token (carryToken).
httpclient::PooledCall forwarded(httpserver::Request& request) {
  httpclient::PooledCall out;
  out.method = request.method;
  out.target = std::string(originForm(request.target));
  for (const auto& [name, value] : request.headers.fields()) {
    if (dropped(name, request.headers) || text::equalsIgnoreAsciiCase(name, "Host") ||
        text::equalsIgnoreAsciiCase(name, "Content-Length") ||
        text::equalsIgnoreAsciiCase(name, "Expect")) {
      continue;
    }
    out.headers.add(name, value);
  }
  for (std::string_view name : kBrowserHeaders) out.headers.remove(name);
  out.headers.set("Host", std::string(kCoreHost));
  const std::string previous = out.headers.get("X-Forwarded-For");
  const std::string caller = httpserver::clientIP(request);
  out.headers.set("X-Forwarded-For", previous.empty() ? caller : previous + ", " + caller);
  const bool chunked = request.headers.has("Transfer-Encoding");
  if (chunked || request.contentLength.value_or(0) > 0) {
    out.body = [&request](std::span<char> into) { return request.readBody(into); };
    if (!chunked) out.bodySize = request.contentLength;
  }
  return out;
}

void carryToken(httpclient::PooledCall& call, const Result<std::string>& token) {
  // Without a token the core answers 401 "local_session_required", which the page sees.
  if (token) {
    call.headers.set(std::string(kCoreTokenHeader), *token);
  } else {
    call.headers.remove(kCoreTokenHeader);
  }
}

// Thrown once the core's reply has begun and then broke off: the server then closes the
// connection without ending the body, so the page cannot take a cut reply for a whole one.
struct ReplyBrokenOff {};

}  // namespace

ReverseProxy::ReverseProxy(const CoreClient& core, RestartWait restarts)
    : core_(core),
      restarts_(std::move(restarts)),
      tokenWatch_(core.folder().coreToken()),
      // A kept connection for every page call that may run at once.
      connections_(core.address(), 64) {}

Result<std::string> ReverseProxy::coreToken() {
  // Taken before the read: a change after it moves the generation again.
  const std::optional<std::uint64_t> generation = tokenWatch_.generation();
  if (generation) {
    sync::Lock lock(tokenMu_);
    if (token_ && tokenGeneration_ == generation) return *token_;
  }
  return readToken(generation);
}

Result<std::string> ReverseProxy::readToken(std::optional<std::uint64_t> generation) {
  auto token = readCoreToken(core_.folder());
  // A file that cannot be read is tried again at the next call.
  sync::Lock lock(tokenMu_);
  token_ = token ? std::optional<std::string>(*token) : std::nullopt;
  tokenGeneration_ = token ? generation : std::nullopt;
  return token;
}

std::optional<std::string> ReverseProxy::replacedToken(std::string_view sent) {
  auto now = readToken(tokenWatch_.generation());
  if (!now || *now == sent) return std::nullopt;
  return *now;
}

httpserver::Handler ReverseProxy::handler() {
  return [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
    httpclient::PooledCall call = forwarded(request);
    Result<std::string> token = coreToken();
    // A core restarted after the token was read refuses it having done nothing for the call,
    // which then goes again with the new token, once. Not a call with a body: the page's body
    // has gone to the core already and cannot be sent twice.
    bool mayRepeat = !call.body;
    std::optional<std::string> renewed;
    bool begun = false;
    const httpclient::PooledReply reply{
        .onHead =
            [&](int status, const httpheaders::Headers& headers) {
              if (status == 401 && token && std::exchange(mayRepeat, false)) {
                renewed = replacedToken(*token);
                // Ends this exchange before the refusal reaches the page.
                if (renewed) return false;
              }
              for (const auto& [name, value] : headers.fields()) {
                if (!dropped(name, headers)) w.header().add(name, value);
              }
              w.writeHeader(status);
              begun = true;
              return true;
            },
        .onData = [&](std::string_view data) { return w.write(data); },
    };
    // Only a call the core's port refused goes again: it has sent nothing, nor read any of the
    // page's body. The core that listens then is a restarted one, whose token the file may hold
    // before the watch has told of it, so each try after a refusal reads the file.
    bool tried = false;
    auto sent = restarts_.call(Resend::write, [&] {
      if (std::exchange(tried, true)) token = readToken(tokenWatch_.generation());
      carryToken(call, token);
      return connections_.exchange(call, reply);
    });
    if (!sent && renewed) {
      call.headers.set(std::string(kCoreTokenHeader), *renewed);
      sent = connections_.exchange(call, reply);
    }
    if (sent) return;
    if (begun) throw ReplyBrokenOff{};
    writeFailure(
        w, 502,
        "Рабочее ядро Manager v" + std::string(kVersion) + " недоступно: " + sent.error().message);
  };
}

}  // namespace scanlume::manager
