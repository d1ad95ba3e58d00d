#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/files/file_watch.h"
#include "internal/sync/mutex.h"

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
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

bool FileWatch::start() {
  if (fd_.load(std::memory_order_relaxed) >= 0) return true;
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
  fd_.store(fd, std::memory_order_release);
  return true;
}

std::optional<std::uint64_t> FileWatch::quietGeneration() {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0 || lost_.load(std::memory_order_acquire)) return std::nullopt;
  const std::uint64_t counting = counting_.load(std::memory_order_acquire);
  if (counting % 2 != 0) return std::nullopt;
  // Holds every notification counted before the count above was read.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting != 0) return std::nullopt;
  // None waiting: every change made before this call was taken from the kernel before the look,
  // by a reader that had then marked itself as counting. Unless one did so after the first read
  // of the mark, its notifications are in the generation above. A read-modify-write reads the
  // mark's latest value, which a plain load after the system call need not.
  if (counting_.fetch_add(0) != counting) return std::nullopt;
  return generation;
}

std::optional<std::uint64_t> FileWatch::generation() {
  if (auto quiet = quietGeneration()) return quiet;
  const std::uint64_t arrived = begun_.load();
  sync::Lock lock(mu_);
  if (!start()) return std::nullopt;
  // A read begun after this call began has seen every change made before it: when one finished
  // while this call waited for its turn, its answer holds here too, and concurrent callers
  // share one system call.
  if (!lost_ && finished_ > arrived) return generation_.load();
  finished_ = begun_.fetch_add(1) + 1;
  counting_.fetch_add(1);  // odd: notifications taken from here on may not be counted yet
  std::uint64_t moved = 0;
  bool lost = lost_.load();
  alignas(inotify_event) char buffer[4096];
  while (!lost) {
    const ssize_t got = ::read(fd_.load(std::memory_order_relaxed), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      lost = true;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & kLostEvents) != 0) {
        lost = true;
      } else if (name_.empty() || (event->len > 0 && name_ == event->name)) {
        ++moved;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  if (lost) ++moved;
  lost_.store(lost);
  const std::uint64_t generation = generation_.fetch_add(moved) + moved;
  counting_.fetch_add(1, std::memory_order_release);  // even: all counted
  return generation;
}

}  // namespace scanlume::files
