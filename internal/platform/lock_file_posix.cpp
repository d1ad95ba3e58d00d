/*
 * Opens a lock file and tries flock on it without waiting, sharing one routine between the
 * exclusive and shared forms. There are three outcomes: an open file that holds the lock, an empty
 * optional when another holder conflicts, or an error.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/errors/system_error.h"
#include "internal/platform/lock_file.h"

namespace scanlume::platform {

int lockFile(int fd, int operation) {
  int locked = 0;
  while ((locked = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return locked;
}

namespace {

Result<std::optional<sys::Fd>> tryLock(const std::filesystem::path& path, mode_t mode,
                                       int operation) {
  sys::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!file) return std::unexpected(systemError("open", path));
  // Moving the descriptor out keeps it open, and the lock lasts only as long as it does.
  if (lockFile(file.get(), operation | LOCK_NB) == 0) return std::optional<sys::Fd>(std::move(file));
  // This reads the errno that flock left, so no other call may come between.
  if (errno == EWOULDBLOCK) return std::optional<sys::Fd>();
  return std::unexpected(systemError("flock", path));
}

}  // namespace

Result<std::optional<sys::Fd>> tryLockExclusive(const std::filesystem::path& path, mode_t mode) {
  return tryLock(path, mode, LOCK_EX);
}

Result<std::optional<sys::Fd>> tryLockShared(const std::filesystem::path& path, mode_t mode) {
  return tryLock(path, mode, LOCK_SH);
}

}  // namespace scanlume::platform
