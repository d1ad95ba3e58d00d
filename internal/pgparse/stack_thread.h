#pragma once

// Work whose recursion outgrows an ordinary thread's stack, run on a thread of its own whose
// stack is as large as the caller asks. Only the touched part of that stack takes memory.

#include <cstddef>
#include <functional>

#include "internal/errors/error.h"

namespace scanlume::pgparse {

// Runs `work` to its end on a new thread with `stackBytes` of stack and waits for it. An
// exception that `work` throws comes out of this call as it would without the thread.
Result<void> runOnStack(std::size_t stackBytes, const std::function<void()>& work);

}  // namespace scanlume::pgparse
