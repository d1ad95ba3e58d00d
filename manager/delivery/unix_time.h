#pragma once

#include <chrono>
#include <cstdint>

#include "internal/clock/clock.h"

namespace scanlume::manager {

// The clock's wall time in whole Unix seconds, as the binding stores its times.
inline std::int64_t unixSeconds(const clock::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace scanlume::manager
