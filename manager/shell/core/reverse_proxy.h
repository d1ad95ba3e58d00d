#pragma once

// The reverse proxy that passes the page's calls under /api/ that the desktop manager does not
// serve itself to the manager core: Host 127.0.0.1:9098, the browser's Origin and Sec-Fetch-*
// headers removed, the current core token added, and the core's status, headers and body
// copied back unchanged. Bodies stream both ways and are never held whole. A core that cannot
// be reached gets 502 {"ok": false, "error": "Рабочее ядро Manager v<version> недоступно: ..."}.

#include "internal/httpclient/connection_pool.h"
#include "internal/httpserver/http.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

class ReverseProxy {
 public:
  // Takes the core's address and token file from `core`, which must outlive the proxy.
  explicit ReverseProxy(const CoreClient& core);

  // The proxy must outlive the handler.
  [[nodiscard]] httpserver::Handler handler();

 private:
  const CoreClient& core_;
  // Its own connections, without a time limit: a proxied download takes as long as it takes,
  // and a redirect of the core goes back to the page as it is.
  httpclient::ConnectionPool connections_;
};

}  // namespace scanlume::manager
