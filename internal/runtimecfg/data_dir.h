#pragma once

// The data folder every program of the system keeps its state in, and the fixed names in it.

#include <filesystem>

#include "internal/errors/error.h"

namespace scanlume::runtimecfg {

// SCANLUME_CONNECTOR_DATA, trimmed, when it is not blank; otherwise DefaultDataDir().
std::filesystem::path DataDir();
// "Scanlume Connector" in the machine's application data folder: the folder programs use when
// nobody passes them SCANLUME_CONNECTOR_DATA.
std::filesystem::path DefaultDataDir();
// Creates the data folder and its missing parents (mode 0755).
Result<void> EnsureDataDir(const std::filesystem::path& dataDir);

// The fixed names inside a data folder.
std::filesystem::path ConfigPath(const std::filesystem::path& dataDir);
std::filesystem::path LockPath(const std::filesystem::path& dataDir);
std::filesystem::path DevicesPath(const std::filesystem::path& dataDir);
std::filesystem::path HTTPDBDir(const std::filesystem::path& dataDir);
std::filesystem::path HTTPCatalogPath(const std::filesystem::path& dataDir);

// A name inside the given folder, with redundant separators and dot elements removed.
std::filesystem::path joinPath(const std::filesystem::path& folder, std::string_view name);

}  // namespace scanlume::runtimecfg
