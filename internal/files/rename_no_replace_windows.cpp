// The rename that refuses a taken name in one step: MoveFileExW without
// MOVEFILE_REPLACE_EXISTING fails with ERROR_ALREADY_EXISTS (or ERROR_FILE_EXISTS) instead.
// Outside the Linux build.

#include <windows.h>

#include "internal/errors/system_error.h"
#include "internal/files/files.h"

namespace scanlume::files {

Result<bool> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return fail(Error("rename " + from.string() + ": Windows error " + std::to_string(error)));
}

}  // namespace scanlume::files
