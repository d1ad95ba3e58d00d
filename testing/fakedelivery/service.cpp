/*
 * Runs an HTTP server whose replies a test sets up beforehand. Each request becomes a Call, which
 * is matched to a route, checked for body size and credentials, and then answered from a queued
 * script or the route's responder. Routes, scripts, recorded calls and the stop flag share one
 * mutex. One condition variable wakes both delayed replies and tests waiting for calls, so
 * shutdown can cut a delay short.
 */
#include "internal/sync/mutex.h"
#include "testing/fakedelivery/service.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <optional>

#include "internal/httpserver/peer_test_support.h"
#include "internal/json/json.h"

namespace scanlume::fakedelivery {

Reply jsonReply(int status, const json::Value& value) {
  return Reply{.status = status, .body = json::write(value)};
}

namespace {

struct Route {
  Credentials credentials = Credentials::none;
  Responder responder;
};

// The entry of a table keyed by patterns that serves a path: the path itself, else the
// longest pattern ending in "/" that the path starts with.
template <class Table>
auto findFor(Table& table, std::string_view path) -> decltype(table.begin()) {
  // An exact entry wins at once, even over a pattern that also covers the path.
  if (auto exact = table.find(path); exact != table.end()) return exact;
  auto best = table.end();
  for (auto it = table.begin(); it != table.end(); ++it) {
    const std::string& pattern = it->first;
    // For "/api/items/b", "/api/items/" (11 characters) beats "/api/" (5). A key without the final
    // "/" serves only its own path.
    if (pattern.ends_with('/') && path.starts_with(pattern) &&
        (best == table.end() || pattern.size() > best->first.size())) {
      best = it;
    }
  }
  return best;
}

// Why the headers fail the credentials, "" when they pass.
std::string refusal(Credentials credentials, const httpheaders::Headers& headers,
                    const Options& options) {
  // The levels build on each other, so each early return ends the checks its level needs, and the
  // first header that fails is the one reported.
  if (credentials == Credentials::none) return "";
  if (headers.get("Authorization") != "Bearer " + options.token) return "Authorization";
  if (credentials == Credentials::bearer) return "";
  if (headers.get("X-Corvel-Manager-Token") != options.token) return "X-Corvel-Manager-Token";
  if (credentials == Credentials::token) return "";
  for (std::string_view name :
       {"X-Corvel-Manager-Installation", "X-Corvel-Manager-Installation-ID"}) {
    // find tells a missing header from an empty one: with an empty installation id, the header
    // must still be sent.
    const std::string* value = headers.find(name);
    if (value == nullptr || *value != options.installationId) return std::string(name);
  }
  if (headers.get("X-Corvel-Manager-Version").empty()) return "X-Corvel-Manager-Version";
  if (headers.get("Accept") != "application/json") return "Accept";
  return "";
}

}  // namespace

struct Service::Impl {
  Options options;
  mutable sync::Mutex mu;
  mutable std::condition_variable changed;
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, Route, std::less<>> routes GUARDED_BY(mu);
  // No queue here is ever empty: script() adds to it at once and answer() erases it when drained.
  // That keeps front() valid and lets a shorter pattern's script take over from a used-up exact
  // one.
  std::map<std::string, std::deque<Reply>, std::less<>> scripts GUARDED_BY(mu);
  std::vector<Call> calls GUARDED_BY(mu);
  // Declared last, so it is destroyed before the state its handler uses.
  httpserver::testing::Peer peer;

  void serve(httpserver::Request& request, httpserver::ResponseWriter& w) {
    Call call;
    call.method = request.method;
    call.path = request.path;
    call.rawQuery = request.rawQuery;
    call.headers = request.headers;
    auto body = request.readAll(options.maxBodyBytes);
    if (body) {
      call.body = std::move(*body);
      call.json = json::parse(call.body).value_or(json::Value());
    }
    Reply reply = answer(call, body.has_value());
    // The call is already recorded by now, so waitForCalls sees it while its reply is still held
    // back. The wait gives up the mutex, so other calls proceed meanwhile.
    if (reply.delay.count() > 0) {
      sync::Lock lock(mu);
      changed.wait_for(lock.native(), reply.delay, [&]() REQUIRES(mu) { return stopping; });
    }
    for (auto& [name, value] : reply.headers) w.header().set(name, value);
    if (!reply.contentType.empty()) w.header().set("Content-Type", reply.contentType);
    w.writeHeader(reply.status);
    if (request.method != "HEAD") w.write(reply.body);
  }

  // Records the call and picks its reply.
  Reply answer(Call& call, bool bodyRead) {
    std::optional<Reply> reply;
    Responder responder;
    {
      sync::Lock lock(mu);
      auto route = findFor(routes, call.path);
      // The order decides the outcome: an unknown path gets 404 whatever its body or headers, and
      // scripts come last so that a 413 or 401 doesn't use one up.
      if (route == routes.end()) {
        reply = jsonReply(404, json::Value::object({{"ok", false}, {"error", "not_found"}}));
      } else if (!bodyRead) {
        reply = jsonReply(413, json::Value::object({{"ok", false}, {"error", "too_large"}}));
      } else if (call.refused = refusal(route->second.credentials, call.headers, options);
                 !call.refused.empty()) {
        reply = jsonReply(
            401, json::Value::object(
                     {{"ok", false}, {"error", "unauthorized"}, {"detail", call.refused}}));
      } else if (auto script = findFor(scripts, call.path); script != scripts.end()) {
        reply = std::move(script->second.front());
        script->second.pop_front();
        if (script->second.empty()) scripts.erase(script);
      } else {
        responder = route->second.responder;
      }
      // Recorded whatever the outcome, 404 and 413 included, and under the same lock that took the
      // script, so the record's order matches the order in which scripts were used.
      calls.push_back(call);
    }
    changed.notify_all();
    if (reply) return std::move(*reply);
    // Outside the lock: a responder may keep state of its own and call back into the service.
    return responder ? responder(call) : Reply{};
  }
};

Result<std::unique_ptr<Service>> Service::start(Options options) {
  auto impl = std::make_unique<Impl>();
  Impl* self = impl.get();
  // Set before the server starts, because serve() reads the options without the lock. The
  // handler's raw pointer stays valid when ownership moves into the Service, since the Impl itself
  // doesn't move.
  self->options = std::move(options);
  // No router in front: the service sees every target as sent, unclean paths included.
  self->peer.start([self](httpserver::Request& request, httpserver::ResponseWriter& w) {
    self->serve(request, w);
  });
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
  {
    // Setting the flag under the lock keeps a delayed reply from missing the wake-up between its
    // check and its sleep.
    sync::Lock lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->peer.stop();
}

std::string Service::url() const {
  return impl_->peer.url();
}

const Options& Service::options() const {
  return impl_->options;
}

httpheaders::Headers Service::connectorHeaders(std::string_view version) const {
  httpheaders::Headers headers;
  headers.set("Accept", "application/json");
  headers.set("Authorization", "Bearer " + impl_->options.token);
  headers.set("X-Corvel-Manager-Token", impl_->options.token);
  headers.set("X-Corvel-Manager-Installation", impl_->options.installationId);
  headers.set("X-Corvel-Manager-Installation-ID", impl_->options.installationId);
  headers.set("X-Corvel-Manager-Version", std::string(version));
  return headers;
}

void Service::route(std::string pattern, Credentials credentials, Responder responder) {
  sync::Lock lock(impl_->mu);
  impl_->routes[std::move(pattern)] = Route{credentials, std::move(responder)};
}

void Service::script(std::string path, Reply reply) {
  // A script alone doesn't serve a path: without a matching route the call gets 404 and the script
  // stays queued.
  sync::Lock lock(impl_->mu);
  impl_->scripts[std::move(path)].push_back(std::move(reply));
}

std::vector<Call> Service::calls() const {
  sync::Lock lock(impl_->mu);
  return impl_->calls;
}

std::vector<Call> Service::calls(std::string_view path) const {
  sync::Lock lock(impl_->mu);
  std::vector<Call> found;
  for (const Call& call : impl_->calls) {
    if (call.path == path) found.push_back(call);
  }
  return found;
}

bool Service::waitForCalls(std::string_view path, std::size_t count,
                           std::chrono::milliseconds wait) const {
  sync::Lock lock(impl_->mu);
  // Counts all calls since the start, refused ones included, so calls made before the wait count
  // too. Returns false if the time runs out first.
  return impl_->changed.wait_for(lock.native(), wait, [&]() REQUIRES(impl_->mu) {
    std::size_t seen = 0;
    for (const Call& call : impl_->calls) seen += call.path == path ? 1 : 0;
    return seen >= count;
  });
}

}  // namespace scanlume::fakedelivery
