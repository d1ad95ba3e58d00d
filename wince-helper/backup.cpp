/*
 * Takes local copies of terminal files and records them in a manifest. A caller makes the run's
 * folder first, then copies files into it one at a time, and at the end writes the manifest from
 * the entries it collected. An entry ties a terminal path to its local copy, which is what a later
 * restore reads.
 */
#include "wince-helper/backup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "internal/crypto/crypto.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/text/time.h"
#include "wince-helper/names.h"

namespace scanlume::wince {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// The offset is added before splitting into day and time, so the date is the local one: 2024-03-05
// 22:30:05 UTC at +3 hours gives 20240306_013005.
std::string localStamp(clock::SystemTime now) {
  using namespace std::chrono;
  const auto local = floor<seconds>(now) + text::localUtcOffset(now);
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(local - day);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}", int(date.year()),
                     unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// The copy's file name: the terminal path without its outer backslashes, each inner one
// written "__".
std::string backupName(std::string_view remote) {
  const auto first = remote.find_first_not_of('\\');
  if (first == std::string_view::npos) return safeName("");
  // \Application\a.txt becomes Application__a.txt before safeName sees it.
  remote = remote.substr(first, remote.find_last_not_of('\\') - first + 1);
  std::string name;
  for (char c : remote) {
    if (c == '\\') {
      name += "__";
    } else {
      name += c;
    }
  }
  return safeName(name);
}

}  // namespace

Result<std::filesystem::path> createBackupFolder(const std::filesystem::path& root,
                                                 std::string_view deviceName,
                                                 std::string_view deviceId, clock::SystemTime now) {
  const std::filesystem::path parent = root / (safeName(deviceName) + "__" + safeName(deviceId));
  if (auto made = files::ensureDir(parent, kFolderMode); !made) {
    return fail(made.error().wrap("create backup directory"));
  }
  const std::string stamp = localStamp(now);
  // mkdir itself tests whether the name is free, so two runs cannot take the same folder. EEXIST
  // moves on to the next number, while another error ends the loop and is reported through errno.
  for (int run = 1;; ++run) {
    std::filesystem::path folder = parent / (run == 1 ? stamp : fmt::format("{}_{}", stamp, run));
    if (::mkdir(folder.c_str(), kFolderMode) == 0) {
      // The umask may have cleared bits from the mode given to mkdir; chmod sets it exactly.
      if (::chmod(folder.c_str(), kFolderMode) != 0) break;
      return folder;
    }
    if (errno != EEXIST) break;
  }
  return fail(Error(systemMessage(errno)).wrap("create backup directory"));
}

Result<TerminalBackupEntry> backupRemoteFile(RemoteFiles& files, std::string_view remote,
                                             const std::filesystem::path& folder) {
  TerminalBackupEntry entry;
  entry.remote = remote;
  if (!files.remoteExists(remote)) return entry;
  auto content = files.readRemoteFile(remote);
  if (!content) return std::unexpected(content.error());
  // Absolute, so the path in the manifest holds whatever the working directory of its reader.
  const std::filesystem::path copy = std::filesystem::absolute(folder / backupName(remote));
  if (auto written = files::writeFileAtomic(copy, *content, kFileMode); !written) {
    return std::unexpected(written.error());
  }
  entry.local = copy.string();
  entry.existed = true;
  // Size and hash come from the bytes read off the terminal, not from reading the copy again.
  entry.size = content->size();
  entry.sha256 = crypto::sha256Hex(*content);
  return entry;
}

Result<void> writeManifest(const std::filesystem::path& path,
                           const TerminalBackupManifest& manifest) {
  std::string text = json::write(json::encode(manifest), {.indent = true});
  text += '\n';
  return files::writeFileAtomic(path, text, kFileMode);
}

}  // namespace scanlume::wince
