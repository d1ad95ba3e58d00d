#pragma once

// The session token of one run of the core: 64 lower-case hex digits from the secure random
// source, written to manager-core-session.token in the data folder (mode 0600) once the core
// holds the data folder's core lock and has bound its port, before it listens, so whoever can
// connect to the port reads the current token, only local programs can, and a core that comes
// while another runs leaves the running one's token alone.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::managercore {

std::filesystem::path sessionTokenPath(const std::filesystem::path& dataDir);

std::string newSessionToken();

// Replaces the file with the token and a line feed.
Result<void> writeSessionToken(const std::filesystem::path& dataDir, std::string_view token);

}  // namespace scanlume::managercore
