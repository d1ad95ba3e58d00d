#pragma once

// Making sure the manager core answers: nothing is started when a core already answers (whoever
// started it), while the service runs (its supervisor starts the core; it is waited for) or
// when something else holds its port; otherwise the core program beside the manager's own is
// started detached, to run on after the manager ends (until the service runs), and waited for.

#include <filesystem>
#include <stop_token>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "manager/shell/core/core_client.h"

namespace scanlume::manager {

// The core's program file name, looked for in the manager's own folder.
inline constexpr std::string_view kCoreProgramName = "scanlume-manager-core";

// Its error is never fatal: the page then meets the proxy's 502, or the core's own error. A
// stop request on `stop` (the process asked to end) ends its waits at once.
Result<void> startCore(const std::filesystem::path& ownFolder, CoreClient& core,
                       const std::string& coreAddress, clock::Clock& clock,
                       std::stop_token stop = {});

}  // namespace scanlume::manager
