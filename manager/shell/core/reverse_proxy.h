#pragma once

// The reverse proxy that passes the page's calls under /api/ that the desktop manager does not
// serve itself to the manager core: Host 127.0.0.1:9098, the browser's Origin and Sec-Fetch-*
// headers removed, the current core token added, and the core's status, headers and body
// copied back unchanged. Bodies stream both ways and are never held whole. A core that cannot
// be reached gets 502 {"ok": false, "error": "Рабочее ядро Manager v<version> недоступно: ..."}.
// A call without a body that the core refuses (401) for a token a restarted core has replaced
// since goes again once with the new token, so a page call rides out the restart. A call the
// core's port refused has sent nothing: while the service's supervisor restarts the core it is
// held as the desktop manager's own calls are (RestartWait) and goes once the core listens, with
// the token that core wrote; a core that stays away gets the 502 once the wait is over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/files/file_watch.h"
#include "internal/httpclient/connection_pool.h"
#include "internal/httpserver/http.h"
#include "internal/sync/mutex.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/core/restart_wait.h"

namespace scanlume::manager {

class ReverseProxy {
 public:
  // Takes the core's address and token file from `core`, which must outlive the proxy, and
  // waits out the core's restarts with `restarts`.
  ReverseProxy(const CoreClient& core, RestartWait restarts);

  // The proxy must outlive the handler.
  [[nodiscard]] httpserver::Handler handler();

 private:
  // The core token as its file holds it. The file is read again only when its folder's change
  // notifications say it may have changed, so a restarted core's new token is carried by the
  // very next call, and the calls between restarts skip a file read each.
  Result<std::string> coreToken();
  // Reads the token file now and keeps what it holds, for the generation taken before the read.
  Result<std::string> readToken(std::optional<std::uint64_t> generation);
  // The token the file holds now when it is not `sent`, read without waiting for the watch.
  std::optional<std::string> replacedToken(std::string_view sent);

  const CoreClient& core_;
  const RestartWait restarts_;
  files::FileWatch tokenWatch_;
  sync::Mutex tokenMu_;
  // The token last read, and the watch's generation taken before that read.
  std::optional<std::string> token_ GUARDED_BY(tokenMu_);
  std::optional<std::uint64_t> tokenGeneration_ GUARDED_BY(tokenMu_);
  // Its own connections, without a time limit: a proxied download takes as long as it takes,
  // and a redirect of the core goes back to the page as it is.
  httpclient::ConnectionPool connections_;
};

}  // namespace scanlume::manager
