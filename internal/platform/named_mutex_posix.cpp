#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/errors/system_error.h"
#include "internal/platform/named_mutex.h"

namespace scanlume::platform {

std::filesystem::path NamedMutex::pathOf(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  std::filesystem::path folder = runtime != nullptr && runtime[0] == '/'
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  // The user's id keeps users apart where the folder is shared by all.
  return folder / (std::string(name) + "." + std::to_string(::getuid()) + ".lock");
}

Result<NamedMutex> NamedMutex::acquire(std::string_view name) {
  const std::filesystem::path path = pathOf(name);
  // Never through a link that another user may have put in a shared folder.
  sys::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return std::unexpected(systemError("open", path));
  int locked = 0;
  while ((locked = ::flock(file.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return NamedMutex(std::move(file), false);
  if (errno == EWOULDBLOCK) return NamedMutex(sys::Fd(), true);
  return std::unexpected(systemError("flock", path));
}

}  // namespace scanlume::platform
