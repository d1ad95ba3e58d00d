#pragma once

// Clearing the manager's port of a stale instance of itself: the process that listens there is
// stopped only when it runs the manager's own program file (any version); anything else makes
// the start-up fail.

#include <string_view>

#include "internal/errors/error.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

// The manager's own program file name, the only one the takeover ever stops.
inline constexpr std::string_view kOwnProgramName = "scanlume-manager";

// "invalid Manager listen address %q" for an address without a port; "stop stale Manager
// listener: ..." when the owner cannot be found or stopped, or is foreign ("port owned by
// <name> pid=<id>"). On success the event log says that the stale listener was terminated.
Result<void> takeOverListenPort(std::string_view listenAddress, EventLog& events);

}  // namespace scanlume::manager
