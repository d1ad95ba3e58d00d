#pragma once

// Who holds a local TCP port open for listening, as the desktop manager asks when its own port
// answers with a page that is not its own (Get-NetTCPConnection and Win32_Process on Windows,
// /proc here), and the forced end of such a process.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/errors/error.h"

namespace scanlume::platform {

struct ListenerOwner {
  pid_t pid = 0;
  // The file name of the program the process runs ("scanlume-manager").
  std::string programName;
};

// The process of the first socket listening on the port (any local address); none when nothing
// listens there. An error when a listener exists but its process cannot be found or inspected
// (another account's, say).
Result<std::optional<ListenerOwner>> tcpListenerOwner(std::uint16_t port);

// Ends the process at once (no chance to clean up).
Result<void> endProcessNow(pid_t pid);

}  // namespace scanlume::platform
