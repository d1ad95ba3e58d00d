#pragma once

// Opening and closing the Remote API session of one helper run.

#include <chrono>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "wince-helper/rapi/remote_api.h"

namespace scanlume::wince::rapi {

// How long the device gets to answer once the session was asked for.
inline constexpr std::chrono::milliseconds kConnectionWait{12000};

// Opens the session: the extended initialisation with its wait when the library has it,
// else the plain one.
Result<void> initRAPI(const RemoteApi& api, clock::Clock& clock);

// Ends the session.
void closeRAPI(const RemoteApi& api);

}  // namespace scanlume::wince::rapi
