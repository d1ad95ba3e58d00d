#pragma once

// POST /api/admin/login: the device page's admin PIN, checked against the bundle's admin_pin
// or the built-in default, under the per-address failure limiter.

#include "cmd/connector/web/routes.h"
#include "internal/httpserver/http.h"

namespace scanlume::web {

class AdminLogin {
 public:
  explicit AdminLogin(WebContext context) : context_(std::move(context)) {}

  void handle(httpserver::Request& request, httpserver::ResponseWriter& w) const;

 private:
  std::string expectedPin() const;

  WebContext context_;
};

}  // namespace scanlume::web
