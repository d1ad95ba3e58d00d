#pragma once

// The terminal registry devices.json and its lock. Every read-modify-write runs under the
// registry's lock; loadDevices and saveDevices take the lock's holder as proof, so neither can
// run without it:
//
//   auto held = registry.lock();
//   auto devices = loadDevices(held);
//   if (!devices) return ...;   // unreadable: never save over it
//   ... change *devices ...
//   (void)saveDevices(held, std::move(*devices));
//
// The file on disk is the truth: an edit to it is seen by the next load. The parsed list is
// kept while the file's identity (device, inode, size, modification time) stays the same.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/connector/terminals/damaged_copy.h"
#include "cmd/connector/terminals/device_record.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/files/file_watch.h"
#include "internal/files/files.h"
#include "internal/httpserver/http.h"
#include "internal/sync/mutex.h"

namespace scanlume::terminals {

class DevicesLock;

class DeviceRegistry {
 public:
  // `path` is devices.json of the data folder; `clock` gives "now" to presence decisions;
  // `changes`, when given, the program's shared change notifications (files::Watcher).
  // Temporary files that interrupted writes left beside it are deleted; one registry per file
  // and process.
  explicit DeviceRegistry(std::filesystem::path path, clock::Clock& clock = clock::systemClock(),
                          files::Watcher* changes = nullptr);
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  [[nodiscard]] DevicesLock lock() ACQUIRE(mutex_);
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] clock::Clock& clock() const { return clock_; }
  // The clock's time in Unix seconds.
  [[nodiscard]] std::int64_t nowUnix() const;

 private:
  friend class DevicesLock;
  friend Result<std::vector<DeviceRecord>> loadDevices(DevicesLock& held);
  friend Result<void> saveDevices(DevicesLock& held, std::vector<DeviceRecord> list);
  friend Result<std::shared_ptr<const std::vector<DeviceRecord>>> readDevices(
      DeviceRegistry& registry, files::Since since);

  using FileIdentity = files::FileIdentity;
  using Snapshot = std::shared_ptr<const std::vector<DeviceRecord>>;

  // The holder's proof, for the analysis: the lock is this registry's and held.
  void heldBy(const DevicesLock& held) const ASSERT_CAPABILITY(mutex_);
  // The current list, read again only when the file changed.
  Result<Snapshot> current() REQUIRES(mutex_);
  // The same for a reader that changes nothing: while the file is unchanged it neither waits
  // for mutex_ nor holds a lock while it looks at the file, so terminals' requests do not queue
  // behind each other; a changed file is read under mutex_ as by current(). The file is looked
  // at only when its folder's change notifications say it may have changed, or every time
  // without them. Every change made before `since` is seen.
  Result<Snapshot> currentForReading(files::Since since) EXCLUDES(mutex_);
  // The kept list when it was read from the file with this identity.
  Snapshot cachedFor(const std::optional<FileIdentity>& identity);
  void setCache(std::optional<std::optional<FileIdentity>> identity, Snapshot list);

  const std::filesystem::path path_;
  clock::Clock& clock_;
  sync::Mutex mutex_;
  // The kept list (changed only by holders of mutex_ as well). No identity: the file was
  // missing when the list was read.
  sync::Mutex cacheMu_;
  std::optional<std::optional<FileIdentity>> cachedIdentity_ GUARDED_BY(cacheMu_);
  Snapshot cached_ GUARDED_BY(cacheMu_);
  files::FileWatch watch_;
  // The watch's generation when the file was last found to hold the kept list; cleared when
  // the kept list changes.
  std::optional<std::uint64_t> confirmed_ GUARDED_BY(cacheMu_);
  // Copies of a file that could not be parsed, once per version of the file.
  DamagedCopies damaged_ GUARDED_BY(mutex_);
};

// Proof that the registry's lock is held; taken with DeviceRegistry::lock, released when it
// goes out of scope. Not re-entrant: a holder must not ask for the lock again.
class SCOPED_CAPABILITY DevicesLock {
 public:
  ~DevicesLock() RELEASE() {}
  DevicesLock(const DevicesLock&) = delete;
  DevicesLock& operator=(const DevicesLock&) = delete;

  [[nodiscard]] DeviceRegistry& registry() const { return registry_; }

 private:
  friend class DeviceRegistry;
  explicit DevicesLock(DeviceRegistry& registry) ACQUIRE(registry.mutex_)
      : registry_(registry), guard_(registry.mutex_) {}

  DeviceRegistry& registry_;
  sync::Lock guard_;
};

// The registry, folded (dedupeDevices). A missing file is an empty registry; a file that is
// not a registry is copied to devices.json.damaged-<unix seconds> once and then reads as
// empty; a file that cannot be read is an error, and nothing may then be saved over it.
Result<std::vector<DeviceRecord>> loadDevices(DevicesLock& held);

// Folds the list and replaces devices.json with it (two-space indent, mode 0600, written to
// devices.json.new, synced, then renamed over the file). A failure leaves the previous file as it
// was.
Result<void> saveDevices(DevicesLock& held, std::vector<DeviceRecord> list);

// loadDevices under the registry's lock, released before it returns.
Result<std::vector<DeviceRecord>> loadDevicesLocked(DeviceRegistry& registry);

// The registry as last read, for a reader that changes nothing: shared, and unchanged while
// held. While the file is unchanged it waits for no lock, so requests that only look (a
// terminal's token, whether an id is known) never queue behind a save. Every change of the file
// made before `since` is seen.
Result<std::shared_ptr<const std::vector<DeviceRecord>>> readDevices(
    DeviceRegistry& registry, files::Since since = files::now());

inline constexpr std::string_view kDeviceNotAuthorized = "device_not_authorized";

// The bearer token of the Authorization header ("Bearer <token>", the word in any case, one
// space); "" when there is none.
std::string bearerToken(const httpserver::Request& request);

// The registered terminal behind a request: the first record whose token equals the request's
// non-empty bearer token (compared in constant time), as the registry read it (it shares the
// read list, which stays as it is while held: terminals ask on every request, and a record is
// large to copy). Fails with kDeviceNotAuthorized of kind unauthorized (answer 401), or with
// the registry's read error (answer 500); writeAuthFailure writes either. The registry holds
// every change made before `since`.
Result<std::shared_ptr<const DeviceRecord>> authenticateDevice(DeviceRegistry& registry,
                                                               const httpserver::Request& request,
                                                               files::Since since = files::now());

// 401 {"detail": "device_not_authorized"}, or 500 {"detail": "devices_unavailable"} when the
// registry could not be read.
void writeAuthFailure(httpserver::ResponseWriter& w, const Error& error);

// The Agent records present at the registry clock's now (at most 120 seconds since any contact).
Result<std::vector<DeviceRecord>> onlineAgentDevices(DeviceRegistry& registry);

}  // namespace scanlume::terminals
