#pragma once

// /status of the relay on its loopback port, which the manager core reads.

#include <memory>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpserver/server.h"

namespace scanlume::vncrelay {

class Relay;

// Binds the listener and serves "/status" (that path exactly, any method) on background
// threads; every other path answers 404. The relay must outlive the server.
Result<std::unique_ptr<httpserver::Server>> serveRelayStatus(const std::string& address,
                                                             const Relay& relay);

}  // namespace scanlume::vncrelay
