#pragma once

#include "internal/httpserver/router.h"

namespace scanlume::connector {

// Puts the loopback guard in front of every route whose caller test comes before anything else
// it does, with the reply that route gives a caller from elsewhere. The guard sits in the route
// table rather than in each handler, so the order holds for a room that is not built yet (its
// stub answers only behind the guard) and for every handler that replaces one. Called once the
// rooms have registered their routes.
void guardLoopbackRoutes(httpserver::Router& router);

}  // namespace scanlume::connector
