/*
 * Reads the folder from the environment on every call, trims blanks around it and creates it with
 * its missing parents; an unset or blank variable and a failed creation come back as errors.
 */
#include "cmd/connector/front/data_dir.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace scanlume::connector {

// Stands in for the configuration module's EnsureDataDir until the connector links it.
Status ensureDataDir() {
  const char* value = std::getenv("SCANLUME_CONNECTOR_DATA");
  std::string_view folder = value ? value : "";
  folder.remove_prefix(std::min(folder.find_first_not_of(" \t\r\n"), folder.size()));
  // For an empty view find_last_not_of gives npos, and npos + 1 wraps to 0, so nothing more is
  // removed.
  folder.remove_suffix(folder.size() -
                       std::min(folder.find_last_not_of(" \t\r\n") + 1, folder.size()));
  if (folder.empty()) return fail("data folder: SCANLUME_CONNECTOR_DATA is not set");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("data folder: " + ec.message());
  std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  return {};
}

}  // namespace scanlume::connector
