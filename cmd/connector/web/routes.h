#pragma once

// The device page's routes: the page at "/sl" and "/", its static files and manifest, and the
// admin PIN login of its admin menu.
//
//   web::registerWebRoutes(router, {.config = &connector.configStore,
//                                   .pinLimiter = &connector.adminPinLimiter});

#include "internal/clock/clock.h"
#include "internal/httpserver/limiters.h"
#include "internal/httpserver/router.h"
#include "internal/runtimecfg/store.h"
#include "internal/settings/settings.h"

namespace scanlume::web {

// The admin PIN while the settings bundle names none.
inline constexpr settings::Setting kDefaultAdminPin{"SCANLUME_ADMIN_PIN", "5807"};

struct WebContext {
  // The program's configuration store; its config.json may carry the bundle's admin_pin. Must
  // outlive the router.
  const runtimecfg::ConfigStore* config = nullptr;
  // Failed PINs per client address (8 within 300 s block it for 300 s); must outlive the router.
  httpserver::FailureLimiter* pinLimiter = nullptr;
  clock::Clock* clock = &clock::systemClock();
  settings::Setting defaultAdminPin = kDefaultAdminPin;
};

// Registers "/sl", "/" (every path no other route takes: "/static/...", "/manifest.webmanifest",
// else 404) and "/api/admin/login".
void registerWebRoutes(httpserver::Router& router, WebContext context);

}  // namespace scanlume::web
