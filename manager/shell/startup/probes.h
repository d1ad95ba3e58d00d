#pragma once

// The start-up's looks at the manager's own port and the core's: whether this version's page
// answers, and whether anything accepts a connection at all.

#include <chrono>
#include <string>
#include <string_view>

namespace scanlume::manager {

// One GET of the address within `timeout` (the whole call): yes only for status 200 with a body
// whose first 2 MiB hold this version's page markers (isManagerPage).
bool probeManagerPage(const std::string& url, std::chrono::milliseconds timeout);

// Whether a TCP connection to "host:port" (an IP address, or localhost) opens within the
// time-out; it is closed at once.
bool tcpReachable(std::string_view address, std::chrono::milliseconds timeout);

// The port of "host:port"; 0 when the text has none.
unsigned portOf(std::string_view address);

}  // namespace scanlume::manager
