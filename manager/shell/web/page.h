#pragma once

// The manager page and its pictures, and the test that tells this version's page from any
// other answer on the manager's port.

#include <functional>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

// The three markers of this version's page: the comment "<!-- Corvel Manager <version> -->"
// and the attributes id="page-home" and id="settingsNav".
bool isManagerPage(std::string_view text);

struct PageContext {
  // The page's session token, written into every served copy.
  std::string sessionToken;
  // The saved theme ("dark", "light" or empty), read at every request.
  std::function<std::string()> theme;
};

// "/" and "/index.html": the page with {{.Version}}, {{.Theme}} and {{.SessionToken}} filled
// in, under a Content-Security-Policy that lets only its own inline scripts run; "/favicon.ico",
// "/scanlume-manager.ico" and "/scanlume-manager.png": the pictures; any other path: 404. Any
// method.
httpserver::Handler pageRoute(const PageContext& context);

// /api/manager/logs: the last 256 KiB of the event log and its path.
httpserver::Handler managerLogsRoute(const EventLog& events);

}  // namespace scanlume::manager
