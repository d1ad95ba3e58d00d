#pragma once

// The local copies deploy takes of the terminal files it may change, and their manifest.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "wince-helper/remote_files.h"

namespace scanlume::wince {

struct TerminalBackupEntry {
  std::string remote;
  std::string local;
  bool existed = false;
  std::uint64_t size = 0;
  std::string sha256;

  static constexpr auto jsonFields() {
    return json::fields(json::field("remote", &TerminalBackupEntry::remote),
                        json::field("local", &TerminalBackupEntry::local, json::kOmitEmpty),
                        json::field("existed", &TerminalBackupEntry::existed),
                        json::field("size", &TerminalBackupEntry::size, json::kOmitEmpty),
                        json::field("sha256", &TerminalBackupEntry::sha256, json::kOmitEmpty));
  }
};

struct TerminalBackupManifest {
  std::string created_at;
  std::string device_id;
  std::string device_name;
  std::string remote_dir;
  std::vector<TerminalBackupEntry> entries;
  bool complete = false;

  static constexpr auto jsonFields() {
    return json::fields(json::field("created_at", &TerminalBackupManifest::created_at),
                        json::field("device_id", &TerminalBackupManifest::device_id),
                        json::field("device_name", &TerminalBackupManifest::device_name),
                        json::field("remote_dir", &TerminalBackupManifest::remote_dir),
                        json::field("entries", &TerminalBackupManifest::entries),
                        json::field("complete", &TerminalBackupManifest::complete));
  }
};

// A new folder for this run's backup: root \ <name>__<device id> \ <local time as
// YYYYMMDD_hhmmss>, made with its parents (mode 0700). A run in the same second as an earlier
// one gets "_2", "_3", ... appended rather than mixing its copies into the earlier backup.
Result<std::filesystem::path> createBackupFolder(const std::filesystem::path& root,
                                                 std::string_view deviceName,
                                                 std::string_view deviceId, clock::SystemTime now);

// Copies the terminal file into the folder (mode 0600) and describes the copy; a missing
// terminal file gives an entry with existed false and nothing else.
Result<TerminalBackupEntry> backupRemoteFile(RemoteFiles& files, std::string_view remote,
                                             const std::filesystem::path& folder);

// Two-space indented JSON and a final line feed, mode 0600.
Result<void> writeManifest(const std::filesystem::path& path,
                           const TerminalBackupManifest& manifest);

}  // namespace scanlume::wince
