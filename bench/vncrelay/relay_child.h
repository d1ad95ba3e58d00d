#pragma once

// The relay program as the benchmarks run it: beside a connector's edge status, its own status
// on a free loopback port, terminals on loopback allowed.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace scanlume::benchsupport {

struct RelayChildOptions {
  std::string statusListen = "127.0.0.1:0";
  // More of the relay's environment (SCANLUME_VNC_RELAY_MAX_SESSIONS, ...).
  std::map<std::string, std::string> environment;
  // The child's address-space limit in bytes (RLIMIT_AS); 0 leaves it.
  std::uint64_t addressSpace = 0;
  // A resolver configuration the child sees in place of /etc/resolv.conf, in a mount namespace
  // of its own (root only); empty leaves it.
  std::string resolvConf;
};

// Starts the relay program at `binary`; its process id, -1 when it could not be started. Its
// environment is built before the fork, since the child of a threaded process may only exec,
// and it ends with the benchmark however that ends.
pid_t startRelay(const std::string& binary, const std::string& edgeStatusUrl,
                 const RelayChildOptions& options = {});

// A figure of /proc/<pid>/status ("Threads", "VmRSS" in KiB); 0 when the process is gone.
std::uint64_t statusFigure(pid_t pid, std::string_view name);
// Whether the child has not ended.
bool alive(pid_t pid);

}  // namespace scanlume::benchsupport
