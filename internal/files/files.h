#pragma once

// Files of the data folder: atomic replacement, folder creation with exact modes, reading.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::files {

// Replaces the file at `path` so that a reader (or a crash) sees either the old content or the
// new one, never a mix: writes a fresh temporary file beside the target (exclusive create,
// random name), sets `mode` exactly (umask does not apply), syncs it, renames it over the
// target and syncs the folder. The temporary file is removed on failure.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Creates the folder and any missing parents; folders it creates get exactly `mode`.
// An existing folder is left as it is.
Status ensureDir(const std::filesystem::path& path, mode_t mode);

// Makes a rename or creation inside the folder durable.
Status fsyncDir(const std::filesystem::path& dir);

// The whole file; a missing file is an error like any other.
Result<std::string> readFile(const std::filesystem::path& path);

// The whole file, or nullopt when it does not exist; other failures are errors.
Result<std::optional<std::string>> readFileIfExists(const std::filesystem::path& path);

}  // namespace scanlume::files
