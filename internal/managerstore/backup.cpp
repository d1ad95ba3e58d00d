// Backups of manager.db and queue.db: copies, manifest, retention, external copy, verification.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <utility>

#include "internal/clock/stored_time.h"
#include "internal/clock/unix_time.h"
#include "internal/errors/system_error.h"
#include "internal/files/digest.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "internal/managerstore/rows.h"
#include "internal/sync/mutex.h"
#include "internal/sys/fd.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::managerstore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::int64_t kMinExternalCopies = 14;
constexpr std::size_t kCopyBlock = 64 * 1024;

struct DatabaseCopy {
  DatabaseFile file;
  std::string_view name;
};
constexpr DatabaseCopy kCopies[] = {{DatabaseFile::Manager, "manager.db"},
                                    {DatabaseFile::Queue, "queue.db"}};

// Closes now, reporting the close's own failure (a delayed write error shows there).
Result<void> closeFile(sys::Fd fd, const fs::path& path) {
  if (::close(fd.release()) != 0) return fail(systemError("close", path));
  return {};
}

Result<sys::Fd> openFile(const fs::path& path, int flags, mode_t mode = 0) {
  sys::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return fail(systemError("open", path));
  return fd;
}

// SQLite leaves the copy VACUUM INTO wrote unsynced.
Result<void> syncFile(const fs::path& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  if (::fsync(fd->get()) != 0) return fail(systemError("sync", path));
  return closeFile(std::move(*fd), path);
}

// Hands every block of the open file to `use` (which may fail) until the file's end.
template <class Use>
Result<void> readBlocks(int fd, const fs::path& path, Use&& use) {
  std::string block(kCopyBlock, '\0');
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(systemError("read", path));
    if (got == 0) return {};
    if (auto used = use(std::string_view(block.data(), static_cast<std::size_t>(got))); !used) {
      return used;
    }
  }
}

Result<void> writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(systemError("write", path));
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

// The target (owner-only from its creation, its folder made 0700) gets the source's bytes and
// is synced to the disk.
Result<void> copyFile(const fs::path& source, const fs::path& target) {
  auto in = openFile(source, O_RDONLY);
  if (!in) return fail(in.error());
  if (auto made = files::ensureDir(target.parent_path(), 0700); !made) return made;
  auto out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!out) return fail(out.error());
  if (::fchmod(out->get(), 0600) != 0) return fail(systemError("chmod", target));
  auto copied = readBlocks(in->get(), source, [&](std::string_view block) {
    return writeAll(out->get(), block, target);
  });
  if (!copied) return copied;
  if (::fsync(out->get()) != 0) return fail(systemError("sync", target));
  return closeFile(std::move(*out), target);
}

// Folders and regular files of the source, in lexical order, below the target.
Result<void> copyTree(const fs::path& source, const fs::path& target) {
  if (auto made = files::ensureDir(target, 0700); !made) return made;
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (fs::recursive_directory_iterator it(source, error), end; !error && it != end;
       it.increment(error)) {
    entries.push_back(*it);
  }
  if (error) return fail(Error(error.message()).wrap("walk " + source.string()));
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path(); });
  for (const fs::directory_entry& entry : entries) {
    const fs::path to = target / entry.path().lexically_relative(source);
    const fs::file_status status = entry.symlink_status(error);
    if (error) return fail(Error(error.message()).wrap("walk " + entry.path().string()));
    if (fs::is_directory(status)) {
      if (auto made = files::ensureDir(to, 0700); !made) return made;
    } else if (fs::is_regular_file(status)) {
      if (auto copied = copyFile(entry.path(), to); !copied) return copied;
    }
  }
  return {};
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// A later backup of the same second is "<stamp>_<n>", n from 2, zero-padded so that the names
// sort by number as they sort as text.
std::string backupName(std::string_view stamp, std::uint64_t n) {
  return n == 1 ? std::string(stamp) : fmt::format("{}_{:03}", stamp, n);
}

// The order of a backup folder's name: YYYYMMDD_HHMMSS, with "_<n>" (n from 2) for a later
// backup of the same second. Nothing else is a backup folder, and retention never removes it.
std::optional<std::pair<std::string_view, std::uint64_t>> backupOrder(std::string_view name) {
  constexpr std::size_t kStampSize = 15;
  if (name.size() < kStampSize || name[8] != '_' || !allDigits(name.substr(0, 8)) ||
      !allDigits(name.substr(9, 6))) {
    return std::nullopt;
  }
  if (name.size() == kStampSize) return std::pair{name, std::uint64_t{1}};
  const std::string_view suffix = name.substr(kStampSize + 1);
  std::uint64_t n = 0;
  if (name[kStampSize] != '_' || !allDigits(suffix) ||
      std::from_chars(suffix.data(), suffix.data() + suffix.size(), n).ec != std::errc() || n < 2) {
    return std::nullopt;
  }
  return std::pair{name.substr(0, kStampSize), n};
}

// The backup folders of the folder, newest first.
Result<std::vector<std::string>> backupFolders(const fs::path& folder) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code kindError;
    if (backupOrder(name) && fs::is_directory(it->symlink_status(kindError))) {
      names.push_back(std::move(name));
    }
  }
  if (error) return fail(Error(error.message()).wrap("list " + folder.string()));
  std::ranges::sort(names, std::greater<>(),
                    [](const std::string& name) { return *backupOrder(name); });
  return names;
}

// Where a backup or an external copy is built before it takes its name: beside the folders of
// its kind but never one of them. Whatever a crash left there is cleared by the next backup.
constexpr std::string_view kIncompleteName = ".incomplete";

Result<void> clearIncomplete(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) return fail(Error(error.message()).wrap("remove " + folder.string()));
  return {};
}

// The number after the highest backup of the second in the folder: a name that retention freed
// is never taken again, since a backup that takes it would sort before the ones it follows.
Result<std::uint64_t> nextOfSecond(const fs::path& parent, std::string_view stamp) {
  auto listed = backupFolders(parent);
  if (!listed) return fail(listed.error());
  for (const std::string& name : *listed) {
    const auto [nameStamp, n] = *backupOrder(name);
    if (nameStamp == stamp) return n + 1;
  }
  return 1;
}

// Moves the finished folder to `parent`/<stamp>, or to the next name of that second (see
// backupName) when backups of the second are there, in one rename: a backup folder is either
// whole or absent. Returns the name it took.
Result<std::string> placeFolder(const fs::path& finished, const fs::path& parent,
                                std::string_view stamp) {
  auto first = nextOfSecond(parent, stamp);
  if (!first) return fail(first.error());
  for (std::uint64_t n = *first;; ++n) {
    std::string taken = backupName(stamp, n);
    std::error_code error;
    if (fs::exists(parent / taken, error) || error) {
      if (error) return fail(Error(error.message()).wrap("look at " + (parent / taken).string()));
      continue;
    }
    fs::rename(finished, parent / taken, error);
    if (error == std::errc::file_exists || error == std::errc::directory_not_empty) continue;
    if (error) return fail(Error(error.message()).wrap("rename " + finished.string()));
    if (auto synced = files::fsyncDir(parent); !synced) return fail(synced.error());
    return taken;
  }
}

Result<BackupManifest> readManifest(const fs::path& folder) {
  auto text = files::readFile(folder / kManifestName);
  if (!text) return fail(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error());
  return json::decode<BackupManifest>(*parsed);
}

// Keeps the newest `keep` backup folders of the folder, the one just made (`made`, at `madeAt`)
// always among them. Their order is that of the times their manifests recorded, not of their
// names: a name gives the local time, which steps back where the clocks go back an hour, and
// then names the repeated hour's backups as if they came first. Those recorded under a clock
// that ran ahead of the one just made go first, and so does a folder whose manifest cannot be
// read, as made at 0. Removal failures are ignored.
Result<void> pruneBackups(const fs::path& folder, std::int64_t keep, std::string_view made,
                          std::int64_t madeAt) {
  auto listed = backupFolders(folder);
  if (!listed) return fail(listed.error());
  std::vector<clock::MadeAt> backups;
  // Oldest name first, the order of making among backups recorded in one second.
  for (auto name = listed->rbegin(); name != listed->rend(); ++name) {
    auto manifest = readManifest(folder / *name);
    backups.push_back({*name, manifest ? manifest->createdAt : 0});
  }
  std::error_code error;
  for (const std::string& name :
       clock::namesToDrop(std::move(backups), made, madeAt,
                          static_cast<std::size_t>(std::max<std::int64_t>(keep, 1)))) {
    fs::remove_all(folder / name, error);
  }
  return {};
}

// The copy is built beside the kind's copies and takes its name when whole, as the local
// backup does.
Result<void> copyBackupExternal(const fs::path& folder, const fs::path& externalPath,
                                std::string_view kind, std::string_view stamp, std::int64_t madeAt,
                                std::int64_t keep) {
  const fs::path base = externalPath / "CorvelManager" / kind;
  const fs::path incomplete = base / kIncompleteName;
  if (auto cleared = clearIncomplete(incomplete); !cleared) return cleared;
  if (auto copied = copyTree(folder, incomplete / stamp); !copied) return copied;
  auto placed = placeFolder(incomplete / stamp, base, stamp);
  if (!placed) return fail(placed.error());
  (void)clearIncomplete(incomplete);
  return pruneBackups(base, keep, *placed, madeAt);
}

// A name the manifest gives must be a file directly inside the backup folder.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string backupStamp(clock::SystemTime time) {
  return text::localFileStamp(time);
}

Result<std::string> ManagerStore::RunBackup(std::string_view kindText) {
  std::string kind = text::toLower(text::trim(kindText));
  if (kind.empty()) kind = "manual";
  sync::Lock backup(backupMu_);
  const clock::SystemTime start = clock_.now();
  const std::string stamp = backupStamp(start);
  const fs::path recovery(recoveryDir_);
  const fs::path kindDir = recovery / kind;
  // Built away from the kind's folders and renamed in when whole, so that no crash leaves a
  // backup folder that does not verify.
  const fs::path incomplete = recovery / kIncompleteName;
  const fs::path folder = incomplete / (kind + "_" + stamp);
  if (auto cleared = clearIncomplete(incomplete); !cleared) return fail(cleared.error());
  for (const fs::path& made : {kindDir, folder}) {
    if (auto ensured = files::ensureDir(made, 0700); !ensured) return fail(ensured.error());
  }
  auto giveUp = [&](const Error& error) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return fail(error);
  };
  reached("started", folder);

  BackupManifest manifest{.createdAt = clock::unixSeconds(start), .kind = kind, .sha256 = {}};
  for (const DatabaseCopy& copy : kCopies) {
    const fs::path target = folder / copy.name;
    Result<void> copied = vacuumInto(copy.file, target.string());
    if (copied) copied = syncFile(target);
    if (!copied) {
      recordBackupResult((kindDir / stamp).string(), copied.error());
      return giveUp(copied.error());
    }
    reached(copy.name, folder);
  }
  for (const DatabaseCopy& copy : kCopies) {
    auto digest = files::fileSHA256(folder / copy.name);
    if (!digest) return giveUp(digest.error());
    manifest.sha256.emplace(copy.name, std::move(digest->sha256));
  }
  // The manifest is synced with its folder, the copies' entries with it.
  const std::string manifestText = json::write(json::encode(manifest), {.indent = true}) + "\n";
  if (auto written = files::writeFileAtomic(folder / kManifestName, manifestText, 0600); !written) {
    return giveUp(written.error());
  }
  reached(kManifestName, folder);
  auto placed = placeFolder(folder, kindDir, stamp);
  if (!placed) return giveUp(placed.error());
  const fs::path backupFolder = kindDir / *placed;
  for (const fs::path& parent : {incomplete, recovery}) {
    if (auto synced = files::fsyncDir(parent); !synced) return fail(synced.error());
  }
  reached("placed", backupFolder);
  recordBackupResult(backupFolder.string(), std::nullopt);

  const managerstore::BackupConfig config = BackupConfig().value_or(managerstore::BackupConfig{});
  (void)pruneBackups(kindDir, kind == "daily" ? config.keepDaily : config.keepHourly, *placed,
                     manifest.createdAt);
  const std::string_view external = text::trim(config.externalPath);
  if (config.enabled && !external.empty()) {
    // The local backup stands whatever becomes of its copy.
    (void)copyBackupExternal(backupFolder, fs::path(external), kind, stamp, manifest.createdAt,
                             std::max(config.keepDaily, kMinExternalCopies));
  }
  return backupFolder.string();
}

void ManagerStore::reached(std::string_view step, const std::filesystem::path& folder) {
  if (backupObserver_) backupObserver_(step, folder.string());
}

std::string ManagerStore::newestBackupStamp(std::string_view kind) const {
  auto stamps = backupFolders(fs::path(recoveryDir_) / kind);
  return stamps && !stamps->empty() ? stamps->front() : std::string();
}

Result<void> ManagerStore::VerifyBackup(const std::string& folder) {
  sync::Lock backup(backupMu_);
  auto manifest = readManifest(folder);
  if (!manifest) return fail(manifest.error());
  if (manifest->schema != 1) return fail("backup_manifest_schema_unsupported");
  for (const auto& [name, want] : manifest->sha256) {
    if (!isPlainFileName(name)) return fail("backup manifest names a file outside its folder");
    auto got = files::fileSHA256(fs::path(folder) / name);
    if (!got) return fail(got.error());
    if (got->sha256 != text::toLower(want)) return fail("backup checksum mismatch: " + name);
  }
  return {};
}

}  // namespace scanlume::managerstore
