#pragma once

// Whether the delivery service's installer entry is an update of this manager, and whether the
// page should offer it, given the administrator's stored answer.

#include <cstdint>
#include <string_view>

#include "internal/json/value.h"
#include "manager/components/component.h"
#include "manager/selfupdate/preference.h"

namespace scanlume::manager {

// How long "later" hides an offer.
inline constexpr std::int64_t kRemindAfterSeconds = 72 * 3600;

// Not empty, not the running version's text, and at least the running version.
bool isNewerVersion(std::string_view version);

// Newer, not ignored, and either not the postponed version or past its reminder time.
bool shouldOfferUpdate(std::string_view version, const UpdatePreference& preference,
                       std::int64_t nowUnix);

// {"ok": true, "current_version", "available", "show_button", "latest_version", "size",
// "sha256"}; a manual check shows the button for any newer version.
json::Value updateCheckReply(const Component& entry, const UpdatePreference& preference,
                             bool manual, std::int64_t nowUnix);

}  // namespace scanlume::manager
