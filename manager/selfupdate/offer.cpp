/*
 * Decides whether an entry's version is an update and whether the page shows its button.
 * updateCheckReply takes "available" from isNewerVersion alone and consults the stored answer only
 * for "show_button", and only when the check is not manual. An answer can thus hide the button but
 * not the news of a newer version. No state is kept: version, preference and time come from the
 * caller.
 */
#include "manager/selfupdate/offer.h"

#include <chrono>

#include "internal/clock/stored_time.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/version/version.h"
#include "manager/shell/versions/versions.h"

namespace scanlume::manager {

namespace {

bool sameText(std::string_view a, std::string_view b) {
  return text::equalsIgnoreAsciiCase(text::trim(a), text::trim(b));
}

}  // namespace

bool isNewerVersion(std::string_view version) {
  const std::string_view trimmed = text::trim(version);
  // versionAtLeast also accepts equal numbers, so the same text is excluded first; the running
  // version with "-hotfix" added still passes, and "beta" does not.
  return !trimmed.empty() && !sameVersion(trimmed, kVersion) && versionAtLeast(trimmed, kVersion);
}

bool shouldOfferUpdate(std::string_view version, const UpdatePreference& preference,
                       std::int64_t nowUnix) {
  if (!isNewerVersion(version)) return false;
  // An empty stored version matches nothing, since isNewerVersion has already turned away an empty
  // `version`.
  if (sameText(preference.ignored_version, version)) return false;
  if (!sameText(preference.remind_version, version)) return true;
  // A reminder set further ahead than "later" hides an offer was set under a clock that ran ahead.
  return clock::deadlinePassed(preference.remind_after_unix, nowUnix,
                               std::chrono::seconds(kRemindAfterSeconds));
}

json::Value updateCheckReply(const Component& entry, const UpdatePreference& preference,
                             bool manual, std::int64_t nowUnix) {
  const bool available = isNewerVersion(entry.version);
  const bool showButton =
      available && (manual || shouldOfferUpdate(entry.version, preference, nowUnix));
  return json::Value::object({{"ok", true},
                              {"current_version", std::string(kVersion)},
                              {"available", available},
                              {"show_button", showButton},
                              {"latest_version", entry.version},
                              {"size", entry.size},
                              {"sha256", entry.sha256}});
}

}  // namespace scanlume::manager
