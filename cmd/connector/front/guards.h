#pragma once

#include "internal/httpserver/router.h"

namespace scanlume::connector {

// Puts the loopback guard in front of every route whose caller test comes before anything else
// it does, with the reply that route gives a caller from elsewhere. The guard sits in the route
// table rather than in each handler, so the order holds for every handler a room registers
// there, one written later included. Called once the rooms have registered their routes.
void guardLoopbackRoutes(httpserver::Router& router);

}  // namespace scanlume::connector
