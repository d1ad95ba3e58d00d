#pragma once

// The session token of one run of the core: 64 lower-case hex digits from the secure random
// source, written to manager-core-session.token in the data folder (mode 0600) before the
// listener opens, so whoever finds the port answering can read the current token, and only
// local programs can.

#include <filesystem>
#include <string>

#include "internal/errors/error.h"

namespace scanlume::managercore {

std::filesystem::path sessionTokenPath(const std::filesystem::path& dataDir);

// Makes a new token and replaces the file with it (the token and a line feed).
Result<std::string> writeSessionToken(const std::filesystem::path& dataDir);

}  // namespace scanlume::managercore
