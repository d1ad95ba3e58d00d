/*
 * Marks a data folder as in service through an exclusive lock on one file in it; others learn of
 * it by trying a shared lock.
 */
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "internal/platform/lock_file.h"
#include "internal/platform/service_presence.h"

namespace scanlume::platform {

namespace {

std::filesystem::path lockPath(const std::filesystem::path& dataFolder) {
  return dataFolder / "scanlume-service.lock";
}

}  // namespace

Result<std::optional<ServiceRunningMark>> ServiceRunningMark::tryTake(
    const std::filesystem::path& dataFolder) {
  // Readable by every user, whose programs look at it.
  auto locked = tryLockExclusive(lockPath(dataFolder), 0644);
  if (!locked) return std::unexpected(locked.error());
  if (!locked->has_value()) return std::nullopt;
  return ServiceRunningMark(std::move(**locked));
}

bool serviceRunning(const std::filesystem::path& dataFolder) {
  sys::Fd file(::open(lockPath(dataFolder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return false;
  // Shared locks do not conflict, so two simultaneous looks never take each other for the service;
  // failures other than EWOULDBLOCK count as not running.
  return lockFile(file.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace scanlume::platform
