#pragma once

// What only chromium needs, standing in for Edge, beside the app window's own arguments: Edge
// shows a Russian interface on a Russian Windows, offers no translation of a Russian page and
// keeps no passwords in the manager's profile; chromium is told so here.

#include <filesystem>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace scanlume::manager {

// Arguments after the app window's: the Russian interface, and for a browser run by root the
// switch without which chromium refuses to start ("--no-sandbox") and the one that spares the
// page the warning bar chromium shows about it ("--test-type").
std::vector<std::string> chromiumArguments(bool asRoot);

// Sets, in the profile's preferences (Default/Preferences, made when missing, other settings
// kept), that chromium offers neither to translate pages nor to save passwords.
Result<void> writeChromiumPreferences(const std::filesystem::path& profile);

}  // namespace scanlume::manager
