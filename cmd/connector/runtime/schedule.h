#pragma once

// When an idle video may play: permanent, once, or daily, weekly or monthly occurrences in a
// fixed zone (minutes east of UTC, no daylight saving), each with a play window that may repeat.

#include <cstdint>

#include "internal/json/json.h"

namespace scanlume::runtime {

// True when a video under this schedule may play at `now` (Unix seconds); no schedule
// (nullptr) is always active.
bool scheduleActive(const json::Object* schedule, std::int64_t now);

}  // namespace scanlume::runtime
