#pragma once

// The three wrappers every request of the desktop manager passes, outermost first:
// accessLog -> securityHeaders -> apiGuard -> the route table.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/httpserver/http.h"
#include "manager/shell/data/data_folder.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

// Request bodies of every method but GET and HEAD are cut here; reading past it fails.
inline constexpr std::uint64_t kBodyCap = 16 * 1024 * 1024;

// One event-log line "HTTP <method> <path> -> <status> (<elapsed>)" per request, except
// successful GETs and successful requests of the polled paths (/, /api/status, /api/job,
// /api/fleet/status, /favicon.ico, /scanlume-manager.png).
httpserver::Handler accessLog(EventLog& events, httpserver::Handler next);

// X-Content-Type-Options "nosniff" and X-Frame-Options "DENY" on every reply.
httpserver::Handler securityHeaders(httpserver::Handler next);

// What the guard checks a request under /api/ against.
struct GuardContext {
  // The page's session token, set before serving starts.
  std::string sessionToken;
  // Where the core token is read from, at every request that needs it.
  DataFolder folder;
  EventLog& events;
};

// Every request needs a loopback Host (403 "local_host_required"), the page and its pictures
// too; paths outside /api/ then pass. Under /api/, in this order: no cross-site Sec-Fetch-Site
// (403 "cross_site_request_forbidden"), the session token or the current core token (401
// "local_session_required"), a loopback Origin (403 "origin_forbidden"); then the body cap and
// the route.
httpserver::Handler apiGuard(const GuardContext& context, httpserver::Handler next);

// A duration as the event log writes it: "0s", "12ms", "1.204s", "2m3.5s".
std::string durationText(std::chrono::milliseconds elapsed);

}  // namespace scanlume::manager
