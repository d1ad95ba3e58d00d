#pragma once

// The relay process's memory and task figures for /status.

#include <cstdint>

#include "cmd/vnc-relay/relay_status.h"

namespace scanlume::vncrelay {

// The working-set (resident) size of the process, or `fallback` when it cannot be read.
std::uint64_t processRSS(std::uint64_t fallback);

// Heap figures from the memory allocator, the live threads, and processRSS with the heap's
// total obtained from the system as the fallback.
MemoryFigures readMemoryFigures();

}  // namespace scanlume::vncrelay
