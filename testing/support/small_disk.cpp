/*
 * Gives a fresh std::thread its own mount namespace and mounts a size-limited tmpfs there, so the
 * calling thread never sees the mount. The probe and the real run take the same two steps in the
 * same order, and an error text from the first skips the rest. Joining before the return makes the
 * result readable and keeps the captured locals alive.
 */
#include "testing/support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testing/support/temp_dir.h"

namespace scanlume::testsupport {
namespace {

// The thread's own mount namespace, whose mounts do not propagate back to the machine's.
std::optional<std::string> privateMounts() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // The new namespace copies the old one's propagation, so under a shared / the tmpfs would
  // otherwise show up outside as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<std::string> mountTmpfs(const std::filesystem::path& at, std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> smallDiskUnavailable() {
  TempDir probe;
  std::optional<std::string> why;
  std::thread([&] {
    why = privateMounts();
    if (!why) why = mountTmpfs(probe.path(), 4096);
  }).join();
  return why;
}

std::optional<std::string> onSmallDisk(
    std::size_t bytes, const std::function<void(const std::filesystem::path&)>& body) {
  TempDir mountPoint;
  std::optional<std::string> failed;
  std::thread([&] {
    failed = privateMounts();
    if (!failed) failed = mountTmpfs(mountPoint.path(), bytes);
    if (!failed) body(mountPoint.path());
  }).join();
  return failed;
}

std::optional<std::string> remountReadOnly(const std::filesystem::path& disk) {
  // A remount sets these flags anew, so nosuid and nodev are repeated to keep them.
  if (::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) != 0) {
    return std::string("mount -o remount,ro: ") + std::strerror(errno);
  }
  return std::nullopt;
}

bool fillDisk(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(64 * 1024, 'x');
  ssize_t written = 0;
  do {
    written = ::write(fd, block.data(), block.size());
  } while (written > 0);
  // A short write counts as progress and the loop goes on; errno is read here, before close can
  // change it.
  const bool full = written == 0 || errno == ENOSPC;
  ::close(fd);
  return full;
}

}  // namespace scanlume::testsupport
