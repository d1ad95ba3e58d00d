#pragma once

// Deploying the terminal's programs and settings in one run, with a backup first and the
// terminal's files put back when a step after the backup fails.

#include <chrono>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/settings/settings.h"
#include "wince-helper/console.h"
#include "wince-helper/options.h"
#include "wince-helper/remote_files.h"

namespace scanlume::wince {

// The terminal's PIN when the caller gives none. Never printed.
inline constexpr settings::Setting kDefaultPin{"SCANLUME_MK500_DEFAULT_PIN", "5807"};

inline constexpr std::chrono::seconds kAgentStopWait{45};
inline constexpr std::chrono::seconds kAgentStartWait{12};

// Polls the agent's log for "Agent <version> started" until the time-out passed.
Result<void> waitAgentStarted(RemoteFiles& files, std::string_view version,
                              clock::Duration timeout);

// The deploy command; prints its progress, the last line "device_id: <id>".
Result<void> runDeploy(RemoteFiles& files, const Options& options, Console& console);

}  // namespace scanlume::wince
