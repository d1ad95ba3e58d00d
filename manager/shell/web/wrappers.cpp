/*
 * Wraps the route table with logging, fixed security headers and the access checks. Each function
 * returns a handler that owns the next one and decides what happens before and after it;
 * apiGuard() ends a refused request by replying without calling next. The event log and the
 * guard's context are held by reference and must outlive the handlers.
 */
#include "manager/shell/web/wrappers.h"

#include <fmt/format.h>

#include <array>

#include "internal/crypto/tokens.h"
#include "internal/httpserver/callers.h"
#include "internal/log/log.h"
#include "internal/text/ascii.h"
#include "manager/shell/replies/replies.h"
#include "manager/shell/web/tokens.h"

namespace scanlume::manager {

namespace {

constexpr std::array<std::string_view, 6> kQuietPaths = {
    "/", "/api/status", "/api/job", "/api/fleet/status", "/favicon.ico", "/scanlume-manager.png"};

bool quiet(const httpserver::Request& request, int status) {
  // Failures are logged whatever the method or path, so this test comes before the exemptions.
  if (status >= 400) return false;
  return request.method == "GET" ||
         std::ranges::find(kQuietPaths, request.path) != kQuietPaths.end();
}

// Seconds with up to three decimals, trailing zeros dropped: "1.204", "3.5", "3".
std::string seconds(std::int64_t millis) {
  std::string text = fmt::format("{}.{:03}", millis / 1000, millis % 1000);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

bool sessionOrCoreToken(const GuardContext& context, const httpserver::Request& request) {
  // The session token is tried first, which spares a file read for the page's own requests.
  if (crypto::tokensEqual(request.headers.get(std::string(kSessionHeader)), context.sessionToken)) {
    return true;
  }
  const auto coreToken = readCoreToken(context.folder);
  // An unreadable or malformed token file refuses the request instead of comparing with an empty
  // token.
  return coreToken &&
         crypto::tokensEqual(request.headers.get(std::string(kCoreTokenHeader)), *coreToken);
}

}  // namespace

std::string durationText(std::chrono::milliseconds elapsed) {
  const std::int64_t millis = elapsed.count();
  if (millis == 0) return "0s";
  if (millis < 1000) return fmt::format("{}ms", millis);
  const std::int64_t hours = millis / 3600000;
  const std::int64_t minutes = millis / 60000 % 60;
  // The remainder below one minute: 123500 ms gives 2 minutes and 3500 ms, written as "2m3.5s".
  // Once hours are present the minutes are written even when 0, as in "1h0m0s".
  const std::string rest = seconds(millis % 60000) + "s";
  if (hours > 0) return fmt::format("{}h{}m{}", hours, minutes, rest);
  if (minutes > 0) return fmt::format("{}m{}", minutes, rest);
  return rest;
}

httpserver::Handler accessLog(EventLog& events, httpserver::Handler next) {
  return [&events, next = std::move(next)](httpserver::Request& request,
                                           httpserver::ResponseWriter& w) {
    // The steady clock keeps the measured time right when the system time is changed during a
    // request.
    const auto started = std::chrono::steady_clock::now();
    next(request, w);
    // A handler that wrote nothing answered 200.
    const int status = w.status() == 0 ? 200 : w.status();
    if (quiet(request, status)) return;
    const auto elapsed =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    events.write(fmt::format("HTTP {} {} -> {} ({})", request.method, request.path, status,
                             durationText(elapsed)));
  };
}

httpserver::Handler securityHeaders(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::Request& request, httpserver::ResponseWriter& w) {
    // Set before the inner handler runs, because headers must be in place when it writes the
    // reply; the guard's refusals carry them too.
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("X-Frame-Options", "DENY");
    next(request, w);
  };
}

httpserver::Handler apiGuard(const GuardContext& context, httpserver::Handler next) {
  return [&context, next = std::move(next)](httpserver::Request& request,
                                            httpserver::ResponseWriter& w) {
    const std::string host = request.host();
    // The page carries the session token: a page of another site that got its name to resolve
    // to this computer must not read it, so the page answers only to a loopback Host as well.
    if (!httpserver::isLoopbackHost(host)) return writeFailure(w, 403, "local_host_required");
    if (!request.path.starts_with("/api/")) return next(request, w);
    const std::string origin = request.headers.get("Origin");
    const std::string site =
        text::toLowerAscii(httpserver::trimSpace(request.headers.get("Sec-Fetch-Site")));
    // A missing header passes, since clients other than browsers need not send it; those still
    // have to present a token.
    if (!site.empty() && site != "same-origin" && site != "none") {
      context.events.write(
          fmt::format("Manager GUI rejected cross-site API request: host={} origin={} site={}",
                      log::q(host), log::q(origin), log::q(site)));
      return writeFailure(w, 403, "cross_site_request_forbidden");
    }
    if (!sessionOrCoreToken(context, request)) {
      return writeFailure(w, 401, "local_session_required");
    }
    // Checked after the token, so this log line marks a caller that had a valid one.
    if (!isLoopbackOrigin(origin)) {
      context.events.write(fmt::format(
          "Manager GUI rejected non-loopback Origin after valid session: host={} origin={}",
          log::q(host), log::q(origin)));
      return writeFailure(w, 403, "origin_forbidden");
    }
    // Set before the route runs, so the limit is in force when it reads the body.
    if (request.method != "GET" && request.method != "HEAD") request.limitBody(kBodyCap);
    next(request, w);
  };
}

}  // namespace scanlume::manager
