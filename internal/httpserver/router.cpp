/*
 * Picks a handler for a request by its path. Registration fills two maps, exact patterns and those
 * ending in a slash, and a guard can then be attached to an entry. Serving settles redirects
 * first, then finds the route, chooses the thread, asks the guard and runs the handler. The maps
 * have no lock, so registration must not overlap serving.
 */
#include "internal/httpserver/router.h"

#include <stdexcept>

#include "internal/httpserver/replies.h"
#include "internal/httpserver/url.h"
#include "internal/url/form.h"

namespace scanlume::httpserver {

void Router::handle(std::string pattern, Handler handler, Runs runs) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with /: " + pattern);
  }
  const bool subtree = pattern.back() == '/';
  Route route{std::move(handler), nullptr, runs};
  // The pattern is copied as the key, since the error message below still needs it.
  const bool inserted = subtree ? subtrees_.emplace(pattern, std::move(route)).second
                                : exact_.emplace(pattern, std::move(route)).second;
  if (!inserted) throw std::invalid_argument("route registered twice: " + pattern);
}

void Router::guard(std::string_view pattern, Guard guard) {
  Route* route = nullptr;
  if (auto it = exact_.find(pattern); it != exact_.end()) route = &it->second;
  if (auto it = subtrees_.find(pattern); it != subtrees_.end()) route = &it->second;
  if (!route)
    throw std::invalid_argument("guard for an unregistered route: " + std::string(pattern));
  if (route->guard) throw std::invalid_argument("route guarded twice: " + std::string(pattern));
  route->guard = std::move(guard);
}

const Router::Route* Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  // Keys in descending order: a prefix sorts after every longer key that extends it, so the
  // first prefix of path met is the longest one.
  for (auto it = subtrees_.lower_bound(path); it != subtrees_.end(); ++it) {
    // lower_bound has skipped the keys that sort above the path, none of which can be its prefix:
    // /api/mk500/check starts at /api/mk500/, past /api/store-gateway/v1/.
    if (path.starts_with(it->first)) return &it->second;
  }
  return nullptr;
}

void Router::serve(Request& request, ResponseWriter& w) const {
  const std::string clean = cleanPath(request.path);
  const std::string query = request.rawQuery.empty() ? "" : "?" + request.rawQuery;
  if (request.method != "CONNECT") {
    // A subtree asked for without its slash.
    if (clean.back() != '/' && !exact_.contains(clean) && subtrees_.contains(clean + "/")) {
      // Tested before the clean-path redirect, so //api/mk500 reaches /api/mk500/ in one redirect,
      // not two.
      return redirect(request, w, url::pathEscape(clean + "/") + query, 301);
    }
    if (clean != request.path) return redirect(request, w, url::pathEscape(clean) + query, 301);
  }
  const Route* route = match(request.path);
  if (!route) return notFound(w);
  // On the worker serve runs again from the top, so a guard skipped here runs there.
  if (request.onIoThread() && route->runs != Runs::quick) return request.moveToWorker();
  if (route->guard && !route->guard(request, w)) return;
  route->handler(request, w);
}

Handler Router::handler() const {
  return [this](Request& request, ResponseWriter& w) { serve(request, w); };
}

}  // namespace scanlume::httpserver
