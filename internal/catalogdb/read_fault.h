#pragma once

// For the catalog tests: a file system for SQLite, made the library's default, that passes every
// call on to the platform's own but fails one read of one file, as a disk, a link or a network
// that fails once and then recovers. The file it watches is read page by page (never through a
// memory map), so that every read of it passes here.

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/sqlitedriver/library.h"
#include "internal/sync/mutex.h"

namespace scanlume::catalogdb::testing {

// How the read fails: the system's read fails (EIO), or it gives no bytes (which the library
// takes for a page of zeros, then for damage).
enum class ReadFault { ioError, noBytes };

class ReadFaults {
 public:
  // Watches the file at `path` from now on, for every later open of it in this process.
  static ReadFaults& watch(const std::string& path) {
    ReadFaults& faults = self();
    std::call_once(faults.installed_, [&] { faults.install(); });
    sync::Lock lock(faults.mu_);
    faults.watched_ = std::filesystem::weakly_canonical(path).string();
    faults.armed_ = false;
    return faults;
  }

  // The next read of the watched file at `fromOffset` or beyond, by this thread, fails.
  void arm(ReadFault fault, sqlite3_int64 fromOffset = 4096) {
    sync::Lock lock(mu_);
    fault_ = fault;
    fromOffset_ = fromOffset;
    thread_ = std::this_thread::get_id();
    armed_ = true;
    failed_ = false;
  }
  // Whether the armed read has failed.
  bool failed() {
    sync::Lock lock(mu_);
    return failed_;
  }
  bool installed() const { return platform_ != nullptr; }

 private:
  static ReadFaults& self() {
    static ReadFaults faults;
    return faults;
  }

  void install() {
    auto api = sqlite::api();
    if (!api || !(*api)->vfs_find || !(*api)->vfs_register) return;
    sqlite3_vfs* platform = (*api)->vfs_find(nullptr);
    if (platform == nullptr) return;
    vfs_ = *platform;
    vfs_.pNext = nullptr;
    vfs_.zName = "scanlume-read-fault";
    vfs_.xOpen = open;
    platform_ = platform;
    if ((*api)->vfs_register(&vfs_, 1) != SQLITE_OK) platform_ = nullptr;
  }

  // The platform's own file, opened by the platform; only the watched file's table of calls is
  // changed: its reads pass here, and it has no memory map.
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    ReadFaults& faults = self();
    const int rc = faults.platform_->xOpen(faults.platform_, name, file, flags, out);
    if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
    sync::Lock lock(faults.mu_);
    if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0 || faults.watched_ != name) {
      return rc;
    }
    if (faults.platformMethods_ == nullptr) {
      faults.platformMethods_ = file->pMethods;
      faults.pageByPage_ = *file->pMethods;
      faults.pageByPage_.iVersion = std::min(file->pMethods->iVersion, 2);
      faults.pageByPage_.xRead = read;
      faults.pageByPage_.xFetch = nullptr;
      faults.pageByPage_.xUnfetch = nullptr;
    }
    file->pMethods = &faults.pageByPage_;
    return rc;
  }

  static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    ReadFaults& faults = self();
    if (auto fault = faults.takeFault(offset)) {
      if (*fault == ReadFault::ioError) return SQLITE_IOERR_READ;
      std::memset(buffer, 0, static_cast<std::size_t>(amount));
      return SQLITE_IOERR_SHORT_READ;
    }
    return faults.platformMethods_->xRead(file, buffer, amount, offset);
  }

  std::optional<ReadFault> takeFault(sqlite3_int64 offset) {
    sync::Lock lock(mu_);
    if (!armed_ || offset < fromOffset_ || std::this_thread::get_id() != thread_) {
      return std::nullopt;
    }
    armed_ = false;
    failed_ = true;
    return fault_;
  }

  std::once_flag installed_;
  sqlite3_vfs vfs_{};
  sqlite3_vfs* platform_ = nullptr;
  const sqlite3_io_methods* platformMethods_ = nullptr;
  sqlite3_io_methods pageByPage_{};
  sync::Mutex mu_;
  std::string watched_ GUARDED_BY(mu_);
  ReadFault fault_ GUARDED_BY(mu_) = ReadFault::ioError;
  sqlite3_int64 fromOffset_ GUARDED_BY(mu_) = 0;
  std::thread::id thread_ GUARDED_BY(mu_){};
  bool armed_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
};

}  // namespace scanlume::catalogdb::testing
