#include "internal/runtimecfg/data_dir.h"

#include <cstdlib>

#include "internal/files/files.h"
#include "internal/platform/known_folders.h"
#include "internal/text/text.h"

namespace scanlume::runtimecfg {

std::filesystem::path joinPath(const std::filesystem::path& folder, std::string_view name) {
  return (folder / name).lexically_normal();
}

std::filesystem::path DefaultDataDir() {
  return joinPath(platform::programDataFolder(), "Scanlume Connector");
}

std::filesystem::path DataDir() {
  if (const char* value = std::getenv("SCANLUME_CONNECTOR_DATA")) {
    std::string_view trimmed = text::trim(value);
    if (!trimmed.empty()) return std::filesystem::path(trimmed);
  }
  return DefaultDataDir();
}

Result<void> EnsureDataDir() {
  return files::ensureDir(DataDir(), 0755);
}

std::filesystem::path ConfigPath() {
  return joinPath(DataDir(), "config.json");
}
std::filesystem::path LockPath() {
  return joinPath(DataDir(), "config.json.lock");
}
std::filesystem::path DevicesPath() {
  return joinPath(DataDir(), "devices.json");
}
std::filesystem::path HTTPDBDir() {
  return joinPath(DataDir(), "HTTP_DB");
}
std::filesystem::path HTTPCatalogPath() {
  return joinPath(HTTPDBDir(), "catalog.sqlite3");
}

}  // namespace scanlume::runtimecfg
