#pragma once

// Loopback ports for tools this program starts and tells where to listen.

#include <cstdint>

#include "internal/errors/error.h"

namespace scanlume::sys {

// A loopback TCP port nobody held a moment ago: the system picks it for a socket that is
// released at once, for a tool that is then told to listen there (adb's forward).
Result<std::uint16_t> freeLoopbackPort();

}  // namespace scanlume::sys
