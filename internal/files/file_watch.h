#pragma once

// Whether a file may have changed since a reader last parsed it, told by the kernel's change
// notifications for the file's folder instead of a look at the file: readers that check on every
// request (config.json, devices.json) then pay one non-blocking read of the notifications, not a
// walk of the path and a stat per file. A change made before a check is always seen by it, as
// the kernel records a change before the call that made it returns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "internal/errors/error.h"

namespace scanlume::files {

class FileWatch {
 public:
  // Watches the file at `path`, which need not exist; its folder must. Fails where no
  // notifications can be had (the system's limit for the user is reached): the caller then looks
  // at the file itself every time.
  static Result<std::unique_ptr<FileWatch>> open(const std::filesystem::path& path);
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // A number that moves whenever the file may have changed since the last call: created,
  // written, renamed, replaced, removed or its times changed. Once the watch is lost (its folder
  // moved or removed, notifications dropped), it moves on every call.
  std::uint64_t generation();

 private:
  FileWatch(int fd, std::string name);

  const int fd_;
  const std::string name_;
  std::mutex mu_;
  std::uint64_t generation_ = 0;
  bool lost_ = false;
};

}  // namespace scanlume::files
