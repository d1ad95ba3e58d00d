#pragma once

// The listen address of a program that only this computer may call (the desktop manager and
// its core): their pages and token files are meant for local callers alone.

#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::httpserver {

// Anything but a loopback address (a LAN address, a name, or an empty host, which means all of
// them) is refused with a text that says so.
Result<void> loopbackListenAddress(std::string_view address);

}  // namespace scanlume::httpserver
