#pragma once

// A file that holds a secret for a moment (a password handed to a script) made readable by the
// current user and the system alone. On Windows this replaces the file's access list (icacls:
// inheritance removed, full control for the user and SYSTEM); here the file's mode becomes 0600.

#include <filesystem>

#include "internal/errors/error.h"

namespace scanlume::platform {

Result<void> restrictToCurrentUser(const std::filesystem::path& path);

}  // namespace scanlume::platform
