#pragma once

// Whether a file may have changed since a reader last parsed it, told by the kernel's change
// notifications for the file's folder instead of a look at the file: readers that check on every
// request (config.json, devices.json) then pay one non-blocking read of the notifications, not a
// walk of the path and a stat per file. A change made before a check is always seen by it, as
// the kernel records a change before the call that made it returns.
//
//   auto generation = watch.generation();        // before looking at the file
//   if (generation && generation == kept) return cached;
//   ... look at the file, read it when it changed ...
//   kept = generation;

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "internal/sync/mutex.h"

namespace scanlume::files {

class FileWatch {
 public:
  // Watches the file at `path`, which need not exist. Its folder is watched from the first call
  // that finds it there. A path that ends in a separator ("assets/") watches every entry of
  // that folder.
  explicit FileWatch(std::filesystem::path path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // A number that moves whenever the file may have changed since the last call: created,
  // written, renamed, replaced, removed or its times changed; once the watch is lost (its folder
  // moved or removed, notifications dropped) it moves on every call. Empty while the folder is
  // missing and where no notifications can be had (the system's limit for the user is reached):
  // the caller then looks at the file itself.
  std::optional<std::uint64_t> generation();

 private:
  // Starts watching the folder; false while that cannot be done yet.
  bool start() REQUIRES(mu_);
  // The generation when no notification is waiting and none is being counted, without taking
  // mu_: the common case, in which callers at once must not queue behind each other.
  std::optional<std::uint64_t> quietGeneration();

  const std::filesystem::path folder_;
  const std::string name_;
  sync::Mutex mu_;
  std::atomic<int> fd_{-1};   // set once, under mu_
  bool unavailable_ GUARDED_BY(mu_) = false;  // notifications cannot be had: never tried again
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> lost_{false};
  // Odd while notifications taken from the kernel are being counted: a look that finds none
  // waiting then cannot tell whether they were made before it.
  std::atomic<std::uint64_t> counting_{0};
  // Reads of the notifications begun so far, and the number of the last one finished.
  std::atomic<std::uint64_t> begun_{0};
  std::uint64_t finished_ GUARDED_BY(mu_) = 0;
};

}  // namespace scanlume::files
