#include <cstdlib>

#include "internal/platform/known_folders.h"

namespace scanlume::platform {

std::string programDataFolder() {
  const char* value = std::getenv("ProgramData");
  if (value != nullptr && *value != '\0') return value;
  return "/var/lib";
}

}  // namespace scanlume::platform
