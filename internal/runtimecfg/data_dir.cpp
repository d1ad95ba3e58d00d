/*
 * Locates the data folder and builds the paths of the fixed names in it. The path functions only
 * compose names, so a returned path need not exist; EnsureDataDir is the step that creates the
 * folder.
 */
#include "internal/runtimecfg/data_dir.h"

#include <cstdlib>

#include "internal/files/files.h"
#include "internal/platform/known_folders.h"
#include "internal/text/text.h"

namespace scanlume::runtimecfg {

// Works on the text alone, without following links: "data/./x" becomes "data/x". An absolute name
// would replace the folder, so names must be relative.
std::filesystem::path joinPath(const std::filesystem::path& folder, std::string_view name) {
  return (folder / name).lexically_normal();
}

std::filesystem::path DefaultDataDir() {
  return joinPath(platform::programDataFolder(), "Scanlume Connector");
}

std::filesystem::path DataDir() {
  // Looked up at each call and not cached; a value of blanks alone counts as unset.
  if (const char* value = std::getenv("SCANLUME_CONNECTOR_DATA")) {
    std::string_view trimmed = text::trim(value);
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  return DefaultDataDir();
}

Result<void> EnsureDataDir(const std::filesystem::path& dataDir) {
  return files::ensureDir(dataDir, 0755);
}

std::filesystem::path ConfigPath(const std::filesystem::path& dataDir) {
  return joinPath(dataDir, "config.json");
}
std::filesystem::path LockPath(const std::filesystem::path& dataDir) {
  return joinPath(dataDir, "config.json.lock");
}
std::filesystem::path DevicesPath(const std::filesystem::path& dataDir) {
  return joinPath(dataDir, "devices.json");
}
std::filesystem::path HTTPDBDir(const std::filesystem::path& dataDir) {
  return joinPath(dataDir, "HTTP_DB");
}
std::filesystem::path HTTPCatalogPath(const std::filesystem::path& dataDir) {
  return joinPath(HTTPDBDir(dataDir), "catalog.sqlite3");
}

}  // namespace scanlume::runtimecfg
