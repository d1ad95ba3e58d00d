#pragma once

// The only code that touches config.json: loading with recovery of damaged copies, saving
// through the last-good copy, the interprocess lock file and atomic replacement.
//
// A program has one ConfigStore per data folder, made by its start-up and passed to every part
// that reads or writes the configuration: the store's own lock serialises that program's loads
// and saves, and the lock file config.json.lock serialises the programs that share the data
// folder. A load needs no interprocess lock (every write replaces the file in one step); it
// takes the lock file only to recover or to rewrite a file kept in another encoding.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::runtimecfg {

struct configCandidate {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};

// The holder of config.json.lock; releasing closes and deletes the file.
class FileLock {
 public:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() { release(); }
  void release();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// The configuration files of one data folder, with the clock their waits and time stamps use.
class ConfigStore {
 public:
  explicit ConfigStore(std::filesystem::path dataDir, clock::Clock& clock = clock::systemClock());
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // config.json, read afresh. On an error no usable configuration resulted; callers that still
  // need a record use DefaultConfig().
  Result<RuntimeConfig> load() const;
  // Writes the record (own version forced, inactive source settings cleared; the caller's copy
  // is not changed) to config.json.last-good and then config.json, whole.
  Result<void> save(RuntimeConfig config) const;
  // Writes what `changed` changes against `base` (the configuration it was made from, as a load
  // gave it) onto config.json as it stands under the lock file, setting by setting: three
  // programs read, change and save the file, and a setting another one saved meanwhile survives
  // unless this save changes that very setting. The source settings are one setting in this:
  // when both changed them, the copy with the newer time stamp stays whole (withChanges). When
  // `changed` changes nothing, nothing is written (reads that write their configuration back
  // leave the files, and those who watch them, alone).
  Result<void> saveChanges(const RuntimeConfig& base, const RuntimeConfig& changed) const;

  // Creates config.json.lock exclusively, taking over a lock file older than 15 seconds and
  // waiting up to 20 seconds for a younger one.
  Result<FileLock> acquireFileLock() const;
  // Copies recovery may restore from, best first: the last-good copy, then the newest.
  std::vector<configCandidate> recoveryCandidates() const;
  // Keeps unreadable bytes as config.json.corrupt.<local time>, synced (a second copy in the same
  // second replaces the first); the three newest survive. The error of a copy that could not be
  // written: what it copies must then stay where it is.
  Result<void> quarantineCorrupt(std::string_view bytes) const;
  // Deletes the temporary files of interrupted saves (".config.json.tmp-<digits>" and the same
  // for the last-good copy), holding the lock file so that no save of another program loses
  // its own. While config.json cannot be loaded they stay, as recovery may still need them.
  Result<void> removeLeftoverTemporaries() const;
  // Rebuilds config.json from the best usable copy, or gives `cause` when there is none.
  Result<RuntimeConfig> recoverConfig(std::optional<std::string_view> badBytes,
                                      const Error& cause) const;

  const std::filesystem::path& configPath() const { return configPath_; }

 private:
  // Writes `config` as a save does; the caller holds this program's lock and the lock file.
  Result<void> writeLocked(RuntimeConfig config) const;
  Result<RuntimeConfig> loadExclusive() const;
  std::optional<RuntimeConfig> loadShared() const;
  // config.json's bytes as a load may give them out: they parse, are no test configuration, and
  // do not stand for defaults where the last-good copy holds a configuration.
  Result<ParsedConfig> parseLive(std::string_view raw) const;
  // The candidate's record when recovery may restore it: it parses, names this installation
  // (hasIdentity) and is no test configuration.
  std::optional<RuntimeConfig> usableCandidate(const std::filesystem::path& path) const;
  static std::optional<RuntimeConfig> usableRecord(std::string_view raw);
  // A config.json that no load could use and no recovery could replace is still somebody's
  // data: a save keeps its bytes aside before writing over it, and fails when it cannot.
  Result<void> keepUnusableConfig() const;
  // Keeps the bytes as `prefix` followed by the local time, synced; the three newest survive.
  Result<void> keepCopy(std::string_view prefix, std::string_view bytes) const;
  // The last-good copy may hold settings that a write not made onto its record (config.json
  // differs from it: damaged, edited, or older after a cut) would lose: they are kept as
  // config.json.last-good.<local time> first, and the write fails when they cannot be.
  Result<void> keepSupersededLastGood(std::string_view bytes) const;
  // The last-good copy first, so it always holds the newest configuration known to parse.
  Result<void> writeBoth(std::string_view bytes) const;

  std::filesystem::path dataDir_;
  std::filesystem::path configPath_;
  std::filesystem::path lastGoodPath_;
  std::filesystem::path lockPath_;
  clock::Clock& clock_;
  // The lock of this program's loads and saves, and the last configuration parsed.
  struct InProcess;
  std::unique_ptr<InProcess> inProcess_;
};

}  // namespace scanlume::runtimecfg
