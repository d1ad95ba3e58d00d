#pragma once

// Files of the data folder: atomic replacement, folder creation with exact modes, reading.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::files {

// Replaces the file at `path` so that a reader (or a crash) sees either the old content or the
// new one, never a mix: writes a fresh temporary file beside the target (exclusive create,
// random name), sets `mode` exactly (umask does not apply), syncs it, renames it over the
// target and syncs the folder. The temporary file is removed on failure.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Receives a file's content piece by piece, in order.
using ContentSink = std::function<Result<void>(std::string_view)>;
// Hands the whole content to the sink; an error it returns (its own or the sink's) ends the write.
using ContentProducer = std::function<Result<void>(const ContentSink&)>;

// Replaces the file like writeFileAtomic, with content too large to hold at once: what `produce`
// hands to its sink is written as it comes; when `produce` fails, the target is left as it was.
Result<void> writeFileAtomicStreamed(const std::filesystem::path& path, mode_t mode,
                                     const ContentProducer& produce);

// Names the temporary file (a name in the target's folder) from the target's file name and a
// fresh random number, for file families whose leftovers are recognised by their names.
using TemporaryNamer = std::string (*)(std::string_view targetName, std::uint64_t random);
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                             TemporaryNamer namer);

// Replaces the file at `path` like writeFileAtomic, through the one temporary name
// `<path>.new`: what an earlier, interrupted write left there is deleted, the temporary is
// created exclusively (a link planted at that name is never followed) and renamed over the
// target once synced. Writers of one file must take turns; the caller serialises them.
Result<void> writeFileThroughNew(const std::filesystem::path& path, std::string_view data,
                                 mode_t mode);

// Deletes what interrupted writes of this module left in `folder` for the files whose names
// begin with `prefix`: `<prefix>.new` and the random `<name>.<12 hex digits>.tmp` temporaries.
// For start-up, while no write of those files can be running; failures are ignored.
void removeLeftoverTemporaries(const std::filesystem::path& folder, std::string_view prefix);

// Creates the file at `path` with the complete content only when no file is there yet, in one
// step (written and synced under a temporary name, then linked to `path`): true when this call
// created it, false when a file already existed, which is left as it is.
Result<bool> createFileExclusive(const std::filesystem::path& path, std::string_view data,
                                 mode_t mode);

// Renames `from` to `to` only when nothing is at `to`, in one step: true when renamed, false
// when a file already had that name, which is left as it is.
Result<bool> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder and any missing parents; folders it creates get exactly `mode`.
// An existing folder is left as it is.
Result<void> ensureDir(const std::filesystem::path& path, mode_t mode);

// Makes a rename or creation inside the folder durable.
Result<void> fsyncDir(const std::filesystem::path& dir);

// The whole file; a missing file is an error like any other.
Result<std::string> readFile(const std::filesystem::path& path);

// The whole file, or nullopt when it does not exist; other failures are errors.
Result<std::optional<std::string>> readFileIfExists(const std::filesystem::path& path);

// What tells one version of a file from another, for readers that keep what they parsed: a
// replaced file has a new inode, a file changed in place a new size or modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`, or nullopt when nothing is there; other failures are
// errors.
Result<std::optional<FileIdentity>> fileIdentity(const std::filesystem::path& path);

}  // namespace scanlume::files
