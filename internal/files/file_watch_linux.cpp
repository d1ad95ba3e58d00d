#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "internal/files/file_watch.h"

namespace scanlume::files {
namespace {

// What can change a file in the folder, and what ends the watch of the folder itself.
constexpr std::uint32_t kFileEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kLostEvents =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

FileWatch::FileWatch(std::filesystem::path path)
    : folder_(path.has_parent_path() ? path.parent_path() : "."), name_(path.filename().string()) {}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::start() {
  if (fd_ >= 0) return true;
  if (unavailable_) return false;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    unavailable_ = true;
    return false;
  }
  if (::inotify_add_watch(fd, folder_.c_str(), kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    // A folder not made yet is watched once it is there.
    if (errno != ENOENT) unavailable_ = true;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

std::optional<std::uint64_t> FileWatch::generation() {
  const std::uint64_t arrived = begun_.load();
  std::lock_guard lock(mu_);
  if (!start()) return std::nullopt;
  // A read begun after this call began has seen every change made before it: when one finished
  // while this call waited for its turn, its answer holds here too, and concurrent callers
  // share one system call.
  if (!lost_ && finished_ > arrived) return generation_;
  finished_ = begun_.fetch_add(1) + 1;
  alignas(inotify_event) char buffer[4096];
  while (!lost_) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      lost_ = true;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & kLostEvents) != 0) {
        lost_ = true;
      } else if (name_.empty() || (event->len > 0 && name_ == event->name)) {
        ++generation_;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (lost_) ++generation_;
  return generation_;
}

}  // namespace scanlume::files
