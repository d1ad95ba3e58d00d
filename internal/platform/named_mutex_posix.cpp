/*
 * Turns a mutex name into a lock file path and makes one attempt to lock that file. A lock held
 * elsewhere is a successful result that carries an empty Fd and existed() true; only a failure to
 * open or lock becomes an error.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/platform/lock_file.h"
#include "internal/platform/named_mutex.h"

namespace scanlume::platform {

std::filesystem::path NamedMutex::pathOf(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  std::filesystem::path folder = runtime != nullptr && runtime[0] == '/'
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path(error);
  // The error can be set only when the temporary folder was asked for.
  if (error) folder = "/tmp";
  // The user's id keeps users apart where the folder is shared by all.
  return folder / (std::string(name) + "." + std::to_string(::getuid()) + ".lock");
}

Result<NamedMutex> NamedMutex::acquire(std::string_view name) {
  auto locked = tryLockExclusive(pathOf(name), 0600);
  if (!locked) return std::unexpected(locked.error());
  if (!locked->has_value()) return NamedMutex(sys::Fd(), true);
  return NamedMutex(std::move(**locked), false);
}

}  // namespace scanlume::platform
