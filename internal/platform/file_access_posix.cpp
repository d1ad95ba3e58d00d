/*
 * Sets the file's mode to owner read and write with one chmod, handing back the failure with its
 * path.
 */
#include <sys/stat.h>

#include "internal/errors/system_error.h"
#include "internal/platform/file_access.h"

namespace scanlume::platform {

Result<void> restrictToCurrentUser(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return fail(systemError("chmod", path));
  return {};
}

}  // namespace scanlume::platform
