#pragma once

// Whether a file may have changed since a reader last parsed it, told by the kernel's change
// notifications for the file's folder instead of a look at the file: readers that check on every
// request (config.json, devices.json) then pay one non-blocking look at the notifications, not a
// walk of the path and a stat per file. A change made before a check is always seen by it, as
// the kernel records a change before the call that made it returns.
//
//   auto generation = watch.generation();        // before looking at the file
//   if (generation && generation == kept) return cached;
//   ... look at the file, read it when it changed ...
//   kept = generation;
//
// The watches of one program share a Watcher, one set of notifications over all their folders:
// a request that checks several files passes the instant it began to each check, and a look at
// the notifications begun after that instant answers them all, so the request pays one look at
// most (and none when another request's look began after it):
//
//   files::Watcher changes;                         // made first, outlives its watches
//   files::FileWatch config(dir / "config.json", &changes), devices(dir / "devices.json", &changes);
//   const files::Since since = files::now();        // as the request begins
//   config.generation(since); devices.generation(since);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/sync/mutex.h"

namespace scanlume::files {

// An instant that orders a check against the looks at the notifications; never a wait or a
// deadline, so the machine's steady clock and no injected one.
using Since = std::chrono::steady_clock::time_point;
inline Since now() {
  return std::chrono::steady_clock::now();
}

class FileWatch;

// The change notifications of the folders of the files watched through it. It must outlive them.
class Watcher {
 public:
  Watcher() = default;
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  friend class FileWatch;

  void add(FileWatch& watch) EXCLUDES(mu_);
  void remove(FileWatch& watch) EXCLUDES(mu_);
  std::optional<std::uint64_t> generation(FileWatch& watch, Since since) EXCLUDES(mu_);
  // The generation when a look begun after `since` has counted every change before it, or when
  // no notification is waiting and none is being counted, without taking mu_: the common case,
  // in which callers at once must not queue behind each other.
  std::optional<std::uint64_t> quietGeneration(FileWatch& watch, Since since);
  // Starts watching the folder of `watch`; false while that cannot be done yet.
  bool start(FileWatch& watch) REQUIRES(mu_);
  // Takes every waiting notification from the kernel and counts it for the watches it concerns.
  void count() REQUIRES(mu_);
  // Every change made before `began` is counted from now on.
  void lookedAt(Since began);

  sync::Mutex mu_;
  std::atomic<int> fd_{-1};   // set once, under mu_
  bool unavailable_ GUARDED_BY(mu_) = false;  // notifications cannot be had: never tried again
  std::vector<FileWatch*> watches_ GUARDED_BY(mu_);
  // Odd while notifications taken from the kernel are being counted: a look that finds none
  // waiting then cannot tell whether they were made before it.
  std::atomic<std::uint64_t> counting_{0};
  // Reads of the notifications begun so far, and the number of the last one finished.
  std::atomic<std::uint64_t> begun_{0};
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;
  // The latest instant before which every change is counted, in the steady clock's ticks; on a
  // line of its own, as every look writes it.
  alignas(64) std::atomic<Since::rep> lookedAt_{Since::min().time_since_epoch().count()};
};

class FileWatch {
 public:
  // Watches the file at `path`, which need not exist, through `shared`, or through notifications
  // of its own when that is null. Its folder is watched from the first call that finds it there.
  // A path that ends in a separator ("assets/") watches every entry of that folder.
  explicit FileWatch(std::filesystem::path path, Watcher* shared = nullptr);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // A number that moves whenever the file may have changed before `since` and after the number
  // was last given: created, written, renamed, replaced, removed or its times changed; once the
  // watch is lost (its folder moved or removed, notifications dropped) it moves on every call.
  // Empty while the folder is missing and where no notifications can be had (the system's limit
  // for the user is reached): the caller then looks at the file itself.
  std::optional<std::uint64_t> generation(Since since = now());

 private:
  friend class Watcher;

  std::unique_ptr<Watcher> own_;
  Watcher& watcher_;
  const std::filesystem::path folder_;
  const std::string name_;
  std::atomic<int> descriptor_{-1};  // of the folder's watch; set once, under the watcher's lock
  std::atomic<bool> unavailable_{false};  // the folder cannot be watched: never tried again
  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace scanlume::files
