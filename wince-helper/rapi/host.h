#pragma once

// What the helper takes from the host system beside the Remote API itself: waiting on the
// session event, the calling thread's last-error code and its text.

#include <cstddef>
#include <string>

#include "internal/clock/clock.h"
#include "wince-helper/rapi/rapi_abi.h"

namespace scanlume::wince::rapi {

// kWaitObject0 once the handle is signalled, kWaitTimeout when the time-out passed first,
// kWaitFailed (with the last-error code set) when the handle cannot be waited on. Time is
// taken from `clock`, so a test can let the time-out pass without waiting for it.
Dword waitForSingleObject(Handle handle, clock::Duration timeout, clock::Clock& clock);

// The calling thread's last-error code, as the Remote API left it after its latest call.
Dword lastError();
void setLastError(Dword code);

// Tells the system that a large buffer is about to be filled front to back, so that it may
// back it with large pages: filling fresh memory page by page otherwise costs more than
// reading a large file itself. A hint only; nothing fails.
void adviseLargeBuffer(void* data, std::size_t size);

// The system's text for a last-error code ("The system cannot find the file specified.").
std::string systemErrorText(Dword code);

}  // namespace scanlume::wince::rapi
