#pragma once

// Files and programs on the terminal, through the Remote API session: existence, folders,
// whole-file reads, block copies, the safe replacement of a file, program starts and the
// agent's lock.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "wince-helper/rapi/remote_api.h"

namespace scanlume::wince {

// Files move in blocks of this size.
inline constexpr std::size_t kBlockSize = 65536;
// A whole-file read gives up beyond this many bytes.
inline constexpr std::size_t kReadCap = 64 * 1024 * 1024;
// Between polls and after a failed copy attempt.
inline constexpr std::chrono::seconds kPollInterval{1};

class RemoteFiles {
 public:
  RemoteFiles(const rapi::RemoteApi& api, clock::Clock& clock);

  // Paths are absolute terminal paths with backslashes.
  bool remoteExists(std::string_view path);
  // An existing folder counts as made.
  Result<void> remoteMkdir(std::string_view path);
  Result<std::string> readRemoteFile(std::string_view path);
  Result<void> pushFile(const std::filesystem::path& local, std::string_view path);
  // A file that is gone afterwards, or never was, counts as deleted.
  Result<void> deleteRemoteFile(std::string_view path);
  Result<void> moveRemoteFile(std::string_view from, std::string_view to);

  // Replaces the terminal file with the local one through ".slnew" and ".slold" copies, so
  // that a failure leaves the old file in place.
  Result<void> installRemoteFile(const std::filesystem::path& local, std::string_view path);
  // installRemoteFile up to `attempts` times (at least once), pausing after each failure.
  Result<void> installWithRetry(const std::filesystem::path& local, std::string_view path,
                                int attempts);
  // Installs the bytes through a local temporary file.
  Result<void> writeRemoteFile(std::string_view path, std::string_view bytes);

  // Starts the program and does not wait for it; blank arguments pass no command line.
  Result<void> startRemoteProcess(std::string_view program, std::string_view arguments);

  // The running agent keeps its lock file open without sharing: a lock file that exists and
  // cannot be read is held.
  bool agentLockHeld();
  // Polls until the lock is held (or free) as wanted; fails once the time-out passed.
  Result<void> waitAgentLock(bool held, clock::Duration timeout);

  clock::Clock& clock() { return clock_; }

 private:
  const rapi::RemoteApi& api_;
  clock::Clock& clock_;
  std::vector<char> buffer_;
};

}  // namespace scanlume::wince
