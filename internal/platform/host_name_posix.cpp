/*
 * Asks gethostname for the name and turns a failure into an empty string.
 */
#include <limits.h>
#include <unistd.h>

#include "internal/platform/host_name.h"

namespace scanlume::platform {

std::string computerName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return {};
  // A truncated name may arrive without a terminator.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

}  // namespace scanlume::platform
