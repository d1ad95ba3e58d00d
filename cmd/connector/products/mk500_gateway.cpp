/*
 * Supplies the steps for relaying a terminal's request to the central service; the sending itself
 * is left to the caller. On the way out, isMK500ForwardPath decides on the path, gatewayTargetURL
 * builds the URL, then copyRequestHeaders and setForwardedHeaders fill the header set, in that
 * order. On the way back, copyResponseHeaders filters the reply's headers and rewriteLocation
 * needs the same target URL to resolve redirects. These functions keep no state; only
 * GatewayStatsRecorder does, behind its own lock.
 */
#include "cmd/connector/products/mk500_gateway.h"

#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <chrono>

#include "internal/clock/unix_time.h"
#include "internal/httpserver/callers.h"
#include "internal/sync/mutex.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/url/base.h"
#include "internal/version/version.h"

namespace scanlume::products {
namespace {

constexpr std::size_t kMaxLastError = 240;

constexpr std::array<std::string_view, 8> kForwardPaths = {
    "/api/mk500/agent",           "/api/mk500/heartbeat",       "/api/mk500/settings",
    "/api/mk500/wait-screen.bmp", "/api/mk500/wait-screen.svg", "/api/mk500/ad-screen.bmp",
    "/api/mk500/voice_text",      "/api/mk500/update-info"};
constexpr std::string_view kUpdateFilePrefix = "/api/mk500/update-file/";
constexpr std::array<std::string_view, 2> kUpdateFiles = {"Mk500Scanlume.exe", "Ra500Durodod.exe"};

// Entries must be lowercase, because isHopByHop lowercases the name before it compares.
constexpr std::array<std::string_view, 10> kHopByHop = {"te",
                                                        "trailer",
                                                        "upgrade",
                                                        "connection",
                                                        "keep-alive",
                                                        "content-length",
                                                        "proxy-connection",
                                                        "transfer-encoding",
                                                        "proxy-authenticate",
                                                        "proxy-authorization"};

bool isHopByHop(std::string_view name, bool request) {
  const std::string lower = text::toLowerAscii(text::trim(name));
  if (request && lower == "host") return true;
  return std::ranges::find(kHopByHop, lower) != kHopByHop.end();
}

void copyHeaders(httpheaders::Headers& out, const httpheaders::Headers& in, bool request) {
  for (const auto& [name, value] : in.fields()) {
    if (!isHopByHop(name, request)) out.add(canonicalHeaderName(name), value);
  }
  // Comes after the loop so that a gateway header copied from the input gives way to this
  // gateway's version.
  out.set(std::string(kGatewayHeader), std::string(kVersion));
}

}  // namespace

void GatewayStatsRecorder::record(const httpserver::Request& request, int status,
                                  const Error* error) {
  const std::string ip = httpserver::clientIP(request);
  std::string lastError;
  // Without an error the text stays empty, so the next good reply clears the previous error from
  // the status.
  if (error) lastError = std::string(text::trim(error->message).substr(0, kMaxLastError));
  const auto now = clock::unixSeconds(clock_);
  // One lock covers all the fields, so a reader never sees the count of one reply with the status
  // of another.
  sync::WriteLock lock(mu_);
  ++stats_.requests;
  stats_.lastRequestAt = now;
  stats_.lastPath = request.path;
  stats_.lastRemoteIP = ip;
  stats_.lastStatus = status;
  stats_.lastError = std::move(lastError);
}

runtime::GatewayStats GatewayStatsRecorder::stats() const {
  // The copy is made while the shared lock is held; the caller then reads it without locking.
  sync::ReadLock lock(mu_);
  return stats_;
}

bool isMK500ForwardPath(std::string_view path) {
  if (std::ranges::find(kForwardPaths, path) != kForwardPaths.end()) return true;
  // The rest after the prefix must equal a listed name exactly, case included. A bare prefix
  // leaves an empty rest and is refused, as is a name with a further path segment.
  return path.starts_with(kUpdateFilePrefix) &&
         std::ranges::find(kUpdateFiles, path.substr(kUpdateFilePrefix.size())) !=
             kUpdateFiles.end();
}

Result<std::string> gatewayTargetURL(std::string_view serverURL,
                                     const httpserver::Request& request) {
  const std::string base = url::withoutTrailingSlashes(serverURL);
  // The parsed view points into base, so base must outlive it. The absolute form also rules out a
  // fragment, behind which the appended path would be lost.
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed || parsed->host().empty()) return fail("invalid_central_url");
  const std::string scheme = text::toLowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https") return fail("unsupported_central_scheme");
  std::string target = base + request.path;
  if (!request.rawQuery.empty()) target += "?" + request.rawQuery;
  return target;
}

std::string canonicalHeaderName(std::string_view name) {
  const bool valid = !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
  // A name that is empty or holds a character outside the HTTP token set is returned unchanged.
  if (!valid) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper) c = text::lowerAscii(c);
    // Set after the character is written, so a hyphen affects only its successor: "ETAG" gives
    // "Etag", and "x-1a" gives "X-1a" because the digit uses up the capital.
    upper = c == '-';
  }
  return out;
}

void copyRequestHeaders(httpheaders::Headers& out, const httpheaders::Headers& terminal) {
  copyHeaders(out, terminal, true);
}

void copyResponseHeaders(httpheaders::Headers& out, const httpheaders::Headers& central) {
  copyHeaders(out, central, false);
}

void setForwardedHeaders(httpheaders::Headers& out, std::string_view address) {
  const std::string ip(text::trim(address));
  if (ip.empty()) return;
  // Run this after copyRequestHeaders, so that the address given here replaces values the terminal
  // sent under these names.
  for (const char* name : {"X-Scanlume-WinCE-Remote-IP", "X-Forwarded-For", "X-Real-IP"}) {
    out.set(name, ip);
  }
}

std::string rewriteLocation(std::string_view location, std::string_view targetURL,
                            std::string_view serverURL) {
  if (text::trim(location).empty()) return std::string(location);
  auto base = boost::urls::parse_uri(targetURL);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::string(location);
  boost::urls::url resolved;
  // A relative Location is resolved against the URL that was requested: "settings" in a reply to
  // /api/mk500/agent becomes /api/mk500/settings on the central host.
  if (!boost::urls::resolve(*base, *reference, resolved)) return std::string(location);
  // The closing slash makes the match end at a boundary; without it, a server on port 80 written
  // as ":80" would also match ":8080".
  const std::string prefix = url::withoutTrailingSlashes(serverURL) + "/";
  const std::string text(resolved.buffer());
  if (!text.starts_with(prefix)) return std::string(location);
  // Stepping back by one keeps that slash as the start of the path. With a server URL ending in
  // /scan, a redirect to /scan/api/mk500/settings?a=1 becomes /api/mk500/settings?a=1.
  return text.substr(prefix.size() - 1);
}

httpclient::ClientOptions mk500ProxyOptions() {
  httpclient::ClientOptions options;
  options.timeout = std::chrono::seconds(300);
  options.connectTimeout = std::chrono::seconds(12);
  // Much shorter than the whole-request limit, so a silent server is given up early while a long
  // body still has time to arrive.
  options.responseHeaderTimeout = std::chrono::seconds(35);
  options.expectContinueTimeout = std::chrono::seconds(2);
  // Five requests in a chain at most: the fifth redirect fails the call.
  options.maxRedirects = 4;
  options.tlsHandshakeTimeout = std::chrono::seconds(12);
  options.maxIdleConnections = 16;
  options.maxIdleConnectionsPerHost = 8;
  options.idleConnectionTimeout = std::chrono::seconds(90);
  options.http2 = true;
  return options;
}

}  // namespace scanlume::products
