#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/errors/system_error.h"
#include "internal/platform/service_presence.h"

namespace scanlume::platform {

namespace {

std::filesystem::path lockPath(const std::filesystem::path& dataFolder) {
  return dataFolder / "scanlume-service.lock";
}

// flock without the interruptions; 0 or -1 with errno.
int lockFile(int fd, int operation) {
  int locked = 0;
  while ((locked = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return locked;
}

}  // namespace

Result<std::optional<ServiceRunningMark>> ServiceRunningMark::tryTake(
    const std::filesystem::path& dataFolder) {
  const std::filesystem::path path = lockPath(dataFolder);
  // Readable by every user, whose programs look at it.
  sys::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file) return std::unexpected(systemError("open", path));
  if (lockFile(file.get(), LOCK_EX | LOCK_NB) == 0) return ServiceRunningMark(std::move(file));
  if (errno == EWOULDBLOCK) return std::nullopt;
  return std::unexpected(systemError("flock", path));
}

bool serviceRunning(const std::filesystem::path& dataFolder) {
  sys::Fd file(::open(lockPath(dataFolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return false;
  return lockFile(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace scanlume::platform
