#pragma once

// The relay program as the benchmarks run it: beside a connector's edge status, its own status
// on a free loopback port, terminals on loopback allowed.

#include <sys/types.h>

#include <string>

namespace scanlume::benchsupport {

// Starts the relay program at `binary`; its process id, -1 when it could not be started. Its
// environment is built before the fork, since the child of a threaded process may only exec,
// and it ends with the benchmark however that ends.
pid_t startRelay(const std::string& binary, const std::string& edgeStatusUrl);

}  // namespace scanlume::benchsupport
