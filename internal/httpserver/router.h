#pragma once

// Path routing: a pattern without a trailing "/" names one path, a pattern with one names
// that path and everything beneath it; the longest match wins and "/" takes what nothing else
// does. Methods are not routed: each handler tests the method itself.
//
//   Router router;
//   router.handle("/api/runtime/status", handleStatus);
//   router.handle("/api/mk500/", handleMK500Gateway);
//   auto handler = router.handler();

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"

namespace scanlume::httpserver {

// A test of the caller that runs before a route's handler: true lets the request through;
// false means the guard has answered it.
using Guard = std::function<bool(const Request&, ResponseWriter&)>;

// Where a route's handler may run: on a worker thread, where it may block, or also on the I/O
// thread that read the request (ServerOptions::tryOnIoThread), for a handler that answers from
// memory or a local file in microseconds and calls Request::moveToWorker when it cannot.
enum class Runs { onWorker, quick };

class Router {
 public:
  // Registering the same pattern twice, or one that does not begin with "/", is a mistake
  // in the program's route table and throws std::invalid_argument.
  void handle(std::string pattern, Handler handler, Runs runs = Runs::onWorker);

  // Puts a guard in front of the handler registered for the pattern, whatever that handler
  // tests itself and in which order. A pattern with no handler, or one guarded already,
  // throws std::invalid_argument.
  void guard(std::string_view pattern, Guard guard);

  // Routes one request:
  // - a path that is not clean ("//", "/./", "/../") is redirected with 301 to its clean form;
  // - a subtree's path without its "/" ("/api/mk500") is redirected with 301 to the subtree,
  //   unless that exact path is registered itself;
  // - a path no pattern matches gets 404 "404 page not found";
  // - on the I/O thread, a route not registered as quick is moved to a worker before its guard.
  void serve(Request& request, ResponseWriter& w) const;

  // The router as a handler; it must outlive the handler.
  [[nodiscard]] Handler handler() const;

 private:
  struct Route {
    Handler handler;
    Guard guard;
    Runs runs;
  };
  const Route* match(std::string_view path) const;

  std::map<std::string, Route, std::less<>> exact_;
  // Longest first, so the first hit is the longest match.
  std::map<std::string, Route, std::greater<>> subtrees_;
};

}  // namespace scanlume::httpserver
