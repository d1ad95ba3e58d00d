#pragma once

// Single-use bootstrap codes in bootstraps.json: an activation issues one for a terminal's
// Client app, which trades it once for the terminal's token. The file keeps only the SHA-256
// of each code, so a copy of it hands out no token.
//
//   auto held = bootstraps.lock();
//   auto entries = loadBootstraps(held, now, clock.steadyNow());
//   entries.push_back(issueBootstrap(held, code, deviceID, token, now, clock.steadyNow()));
//   (void)saveBootstraps(held, entries);
//
// A code lives kBootstrapLifetimeSeconds. The file keeps its end on the wall clock, which a
// person or the time service may step back and forward while the code lives; the store measures
// the life of the codes it issued on the monotonic clock instead, so that no such step shortens
// or stretches it. A code issued before a restart is judged by the end on file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/connector/terminals/side_file.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/sync/mutex.h"

namespace scanlume::terminals {

inline constexpr std::int64_t kBootstrapLifetimeSeconds = 300;

struct BootstrapEntry {
  std::string code;  // lower-case hex SHA-256 of the code handed out
  std::string device_id;
  std::string token;
  std::int64_t expires_at = 0;  // live while at least the current Unix second

  static constexpr auto jsonFields() {
    using B = BootstrapEntry;
    return json::fields(json::field("code", &B::code), json::field("device_id", &B::device_id),
                        json::field("token", &B::token), json::field("expires_at", &B::expires_at));
  }
};

class BootstrapsLock;

class BootstrapStore {
 public:
  // Temporary files that interrupted writes left beside `path` are deleted; one store per
  // file and process.
  explicit BootstrapStore(std::filesystem::path path);
  BootstrapStore(const BootstrapStore&) = delete;
  BootstrapStore& operator=(const BootstrapStore&) = delete;

  [[nodiscard]] BootstrapsLock lock() ACQUIRE(mutex_);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  friend class BootstrapsLock;
  friend std::vector<BootstrapEntry> loadBootstraps(BootstrapsLock& held, std::int64_t now,
                                                    clock::SteadyTime steadyNow);
  friend Result<void> saveBootstraps(BootstrapsLock& held,
                                     const std::vector<BootstrapEntry>& entries);
  friend BootstrapEntry issueBootstrap(BootstrapsLock& held, std::string_view code,
                                       std::string deviceID, std::string token, std::int64_t now,
                                       clock::SteadyTime steadyNow);

  // The holder's proof, for the analysis: the lock is this store's and held.
  void heldBy(const BootstrapsLock& held) const ASSERT_CAPABILITY(mutex_);

  const std::filesystem::path path_;
  sync::Mutex mutex_;
  SideFile file_ GUARDED_BY(mutex_);
  // When the codes this process issued were issued, on the monotonic clock, by their digests;
  // a code leaves with its entry.
  std::map<std::string, clock::SteadyTime, std::less<>> issued_ GUARDED_BY(mutex_);
};

// Proof that the bootstrap lock is held. The exchange takes the registry's lock inside it;
// nothing takes this lock while holding the registry's.
class SCOPED_CAPABILITY BootstrapsLock {
 public:
  ~BootstrapsLock() RELEASE() {}
  BootstrapsLock(const BootstrapsLock&) = delete;
  BootstrapsLock& operator=(const BootstrapsLock&) = delete;

 private:
  friend class BootstrapStore;
  explicit BootstrapsLock(BootstrapStore& store) ACQUIRE(store.mutex_);

  BootstrapStore& store_;
  sync::Lock guard_;

  friend std::vector<BootstrapEntry> loadBootstraps(BootstrapsLock& held, std::int64_t now,
                                                    clock::SteadyTime steadyNow);
  friend Result<void> saveBootstraps(BootstrapsLock& held,
                                     const std::vector<BootstrapEntry>& entries);
  friend BootstrapEntry issueBootstrap(BootstrapsLock& held, std::string_view code,
                                       std::string deviceID, std::string token, std::int64_t now,
                                       clock::SteadyTime steadyNow);
};

// The live entries in file order: those this store issued less than the lifetime ago on the
// monotonic clock (its last second included), the others while their stored end has not come
// (expires_at >= now) and lies no further ahead than a lifetime can set it. A missing,
// unreadable or malformed file gives none, as codes live only minutes. Malformed bytes are kept
// as bootstraps.json.damaged-<now> first; a file that cannot be read is logged and not replaced.
std::vector<BootstrapEntry> loadBootstraps(BootstrapsLock& held, std::int64_t now,
                                           clock::SteadyTime steadyNow);
// Replaces bootstraps.json ({"items": [...]}, two-space indent, mode 0600) through
// bootstraps.json.new; fails while the last load could not read it (SideFile).
Result<void> saveBootstraps(BootstrapsLock& held, const std::vector<BootstrapEntry>& entries);

// A new entry for a freshly made code, issued now; only the code's digest is kept.
BootstrapEntry issueBootstrap(BootstrapsLock& held, std::string_view code, std::string deviceID,
                              std::string token, std::int64_t now, clock::SteadyTime steadyNow);

// Removes and returns the first entry whose code is the presented one (trimmed; digests
// compared in constant time) and whose device id matches exactly or by the "-" rule.
std::optional<BootstrapEntry> takeBootstrap(std::vector<BootstrapEntry>& entries,
                                            std::string_view presentedCode,
                                            std::string_view deviceID);

}  // namespace scanlume::terminals
