// The rename that refuses a taken name in one step: Linux's renameat2 with RENAME_NOREPLACE.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "internal/errors/system_error.h"
#include "internal/files/files.h"

namespace scanlume::files {

Result<bool> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  return fail(systemError("rename", from, errno));
}

}  // namespace scanlume::files
