#pragma once

// The device settings a terminal page runs on: the bundle's settings with the idle playlist of
// the moment, the older idle media keys derived from it and one footer flag. Computed afresh
// on every call; nothing is held.

#include <cstdint>

#include "internal/clock/clock.h"
#include "internal/json/json.h"

namespace scanlume::runtime {

// The normalised playlist before scheduling: objects with id, type, url, enabled,
// duration_sec and name; from the older idle keys when the playlist has no usable item.
json::Array idlePlaylist(const json::Object& settings);

// The device settings at `now` (Unix seconds), as a new object; nullptr reads as empty.
json::Object deviceSettingsAt(const json::Object* settings, std::int64_t now);
json::Object deviceSettings(const json::Object* settings, const clock::Clock& clock);

}  // namespace scanlume::runtime
