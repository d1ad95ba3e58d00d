/*
 * Appends one fixed folder name to the machine-wide path the platform layer gives.
 */
#include "manager/shell/data/data_folder.h"

#include "internal/platform/known_folders.h"

namespace scanlume::manager {

DataFolder DataFolder::fromEnvironment() {
  return {std::filesystem::path(platform::programDataFolder()) / "Scanlume Connector"};
}

}  // namespace scanlume::manager
