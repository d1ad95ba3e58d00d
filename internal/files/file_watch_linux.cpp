#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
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

FileWatch::FileWatch(std::filesystem::path path, Watcher* shared)
    : own_(shared == nullptr ? std::make_unique<Watcher>() : nullptr),
      watcher_(shared == nullptr ? *own_ : *shared),
      folder_(path.has_parent_path() ? path.parent_path() : "."),
      name_(path.filename().string()) {
  watcher_.add(*this);
}

FileWatch::~FileWatch() {
  watcher_.remove(*this);
}

std::optional<std::uint64_t> FileWatch::generation(Since since) {
  return watcher_.generation(*this, since);
}

Watcher::~Watcher() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

void Watcher::add(FileWatch& watch) {
  sync::Lock lock(mu_);
  watches_.push_back(&watch);
}

void Watcher::remove(FileWatch& watch) {
  sync::Lock lock(mu_);
  std::erase(watches_, &watch);
}

void Watcher::lookedAt(Since began) {
  const Since::rep at = began.time_since_epoch().count();
  Since::rep seen = lookedAt_.load(std::memory_order_relaxed);
  while (seen < at &&
         !lookedAt_.compare_exchange_weak(seen, at, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

bool Watcher::start(FileWatch& watch) {
  if (watch.descriptor_.load(std::memory_order_relaxed) >= 0) return true;
  if (unavailable_ || watch.unavailable_.load()) return false;
  if (fd_.load(std::memory_order_relaxed) < 0) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      unavailable_ = true;
      return false;
    }
    fd_.store(fd, std::memory_order_release);
  }
  // A folder watched already (for another file) gives its descriptor again.
  const int descriptor = ::inotify_add_watch(fd_.load(std::memory_order_relaxed),
                                             watch.folder_.c_str(),
                                             kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF);
  if (descriptor < 0) {
    // A folder not made yet is watched once it is there.
    if (errno != ENOENT) watch.unavailable_.store(true);
    return false;
  }
  watch.descriptor_.store(descriptor, std::memory_order_release);
  return true;
}

std::optional<std::uint64_t> Watcher::quietGeneration(FileWatch& watch, Since since) {
  // Read first: the marks of lost watches it publishes are seen below.
  const Since::rep looked = lookedAt_.load(std::memory_order_acquire);
  if (watch.descriptor_.load(std::memory_order_acquire) < 0 ||
      watch.lost_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  // A look begun after `since` has counted every change made before it, this file's included.
  if (looked > since.time_since_epoch().count()) {
    return watch.generation_.load(std::memory_order_acquire);
  }
  const Since began = now();
  const std::uint64_t counting = counting_.load(std::memory_order_acquire);
  if (counting % 2 != 0) return std::nullopt;
  // Holds every notification counted before the count above was read.
  const std::uint64_t generation = watch.generation_.load(std::memory_order_acquire);
  int waiting = 0;
  if (::ioctl(fd_.load(std::memory_order_acquire), FIONREAD, &waiting) != 0 || waiting != 0) {
    return std::nullopt;
  }
  // None waiting: every change made before this call was taken from the kernel before the look,
  // by a reader that had then marked itself as counting. Unless one did so after the first read
  // of the mark, its notifications are in the generation above. A read-modify-write reads the
  // mark's latest value, which a plain load after the system call need not.
  if (counting_.fetch_add(0) != counting) return std::nullopt;
  lookedAt(began);
  return generation;
}

void Watcher::count() {
  alignas(inotify_event) char buffer[4096];
  bool broken = false;
  for (;;) {
    const ssize_t got = ::read(fd_.load(std::memory_order_relaxed), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) break;
    if (got <= 0) {
      broken = true;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Dropped notifications concern every folder; the end of a folder's watch, its own files.
      const bool all = (event->mask & IN_Q_OVERFLOW) != 0;
      for (FileWatch* watch : watches_) {
        if (!all && watch->descriptor_.load(std::memory_order_relaxed) != event->wd) continue;
        if ((event->mask & kLostEvents) != 0) {
          watch->lost_.store(true, std::memory_order_release);
        } else if (watch->name_.empty() || (event->len > 0 && watch->name_ == event->name)) {
          watch->generation_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  }
  if (broken) {
    for (FileWatch* watch : watches_) watch->lost_.store(true, std::memory_order_release);
  }
}

std::optional<std::uint64_t> Watcher::generation(FileWatch& watch, Since since) {
  if (auto quiet = quietGeneration(watch, since)) return quiet;
  const std::uint64_t arrived = begun_.load();
  sync::Lock lock(mu_);
  if (!start(watch)) return std::nullopt;
  // A read begun after this call began has seen every change made before it: when one finished
  // while this call waited for its turn, its answer holds here too, and concurrent callers
  // share one system call.
  if (!watch.lost_.load() && finished_ > arrived) return watch.generation_.load();
  const Since began = now();
  finished_ = begun_.fetch_add(1) + 1;
  counting_.fetch_add(1);  // odd: notifications taken from here on may not be counted yet
  count();
  // A lost watch can tell nothing: its file may have changed at any look.
  if (watch.lost_.load()) watch.generation_.fetch_add(1);
  const std::uint64_t generation = watch.generation_.load();
  counting_.fetch_add(1, std::memory_order_release);  // even: all counted
  lookedAt(began);
  return generation;
}

}  // namespace scanlume::files
