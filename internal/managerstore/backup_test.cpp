/*
 * Drives the store's backups and checks what they leave on disk: folder names, modes, digests,
 * retention, copies on a second disk, and the state after failures, crashes and clock changes. The
 * fixture adds to the store test base a helper that runs one backup and then moves the test clock
 * on a second, since folder names come from that clock. Tests that call RunBackup directly leave
 * the clock standing, so that backups share a second or the last recorded time stays comparable.
 * Results are read back through sorted folder listings, file contents and VerifyBackup, then
 * compared with the store's Status.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/managerstore/store_test_support.h"
#include "internal/text/text.h"
#include "testing/support/local_time_zone.h"

namespace scanlume::managerstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Masks off the file type, leaving the permission bits plus setuid, setgid and sticky, so a folder
// and a file compare directly with 0700 and 0600. If stat fails, the test records a failure and
// the zero-filled struct gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sorted, because directory iteration has no defined order and callers compare whole lists. The
// error_code forms keep a missing folder from throwing: it yields an empty list, so a check for no
// names passes whether the folder is empty or absent.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// An unreadable file marks the test as failed but yields "", so the caller goes on to its own
// comparisons.
std::string contentOf(const fs::path& path) {
  auto bytes = files::readFile(path);
  EXPECT_TRUE(bytes) << path;
  return bytes.value_or("");
}

class BackupTest : public StoreTest {
 protected:
  fs::path recovery() const { return dir_.path() / "recovery"; }

  // Runs a backup that is expected to succeed. Since the clock moves on before this returns,
  // callers find the backup's own time at now minus one second. A failed run is recorded and gives
  // an empty path.
  fs::path backup(std::string_view kind = "") {
    auto folder = store_->RunBackup(kind);
    EXPECT_TRUE(folder) << folder.error().message;
    clock_.advance(1s);  // the next backup gets a folder of its own
    return folder.value_or("");
  }

  // Replaces the first occurrence of the text and writes the manifest back whole. The text must be
  // there: the assertion otherwise ends this helper, though not the calling test, with the
  // manifest unchanged.
  void rewriteManifest(const fs::path& folder, std::string_view from, std::string_view to) {
    std::string manifest = contentOf(folder / "manifest.json");
    const auto at = manifest.find(from);
    ASSERT_NE(at, std::string::npos) << manifest;
    manifest.replace(at, from.size(), to);
    std::ofstream(folder / "manifest.json", std::ios::trunc) << manifest;
  }
};

// The 999 ms must be cut off, not rounded: one second more would turn the stamp into
// 20240201_000000. mktime reads the fields as local time and the stamp is local too, so the
// expected text doesn't depend on the machine's zone.
TEST(BackupStamp, LocalTimeToTheSecond) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 31;
  local.tm_hour = 23;
  local.tm_min = 59;
  local.tm_sec = 59;
  // A negative value lets mktime work out whether summer time applies; a fixed 0 would shift the
  // hour in a zone that has summer time in January.
  local.tm_isdst = -1;
  const auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 999ms;
  EXPECT_EQ(backupStamp(time), "20240131_235959");
}

TEST_F(BackupTest, BackupHoldsBothCopiesAndAManifestOfTheirDigests) {
  ASSERT_TRUE(store_->Enqueue("m1", "retail", "", "payload"));
  // Leaves a row in manager.db, as the line before does in queue.db, so that each copy can be
  // shown below to hold real data.
  ASSERT_TRUE(store_->BeginPairing("1c", "retail", 10min));
  const fs::path folder = backup();
  EXPECT_EQ(folder, recovery() / "manual" / backupStamp(clock_.now() - 1s));
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"manager.db", "manifest.json", "queue.db"}));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "manifest.json"), 0600u);

  const std::string manifest = contentOf(folder / "manifest.json");
  // Compared as exact text, so key order, indentation and the final line feed are part of what is
  // checked. The digests are computed afresh from the copies on disk.
  EXPECT_EQ(manifest,
            fmt::format("{{\n  \"schema\": 1,\n  \"created_at\": {},\n  \"kind\": "
                        "\"manual\",\n  \"sha256\": {{\n    \"manager.db\": \"{}\",\n    "
                        "\"queue.db\": \"{}\"\n  }}\n}}\n",
                        nowSeconds() - 1, crypto::sha256Hex(contentOf(folder / "manager.db")),
                        crypto::sha256Hex(contentOf(folder / "queue.db"))));
  EXPECT_TRUE(store_->VerifyBackup(folder.string()));
  {
    // (Opening a copy with the store's pragmas rewrites its header: verification comes first.)
    auto queue = raw((folder / "queue.db").string());
    EXPECT_EQ(scalar(queue, "SELECT payload FROM outbox"), "payload");
    auto manager = raw((folder / "manager.db").string());
    EXPECT_EQ(scalar(manager, "SELECT status FROM source_profile"), "waiting_pairing");
  }

  auto status = store_->Status();
  EXPECT_EQ(status->lastBackupAt, nowSeconds() - 1);
  EXPECT_EQ(status->lastBackupPath, folder.string());
  EXPECT_EQ(status->lastBackupError, "");

  // The kind is trimmed and lower-cased before it becomes a folder name.
  EXPECT_EQ(backup(" Pre-Update ").parent_path(), recovery() / "pre-update");
}

TEST_F(BackupTest, VerificationFindsEveryChange) {
  const fs::path folder = backup();
  const std::string queueDigest = crypto::sha256Hex(contentOf(folder / "queue.db"));
  // Digests written in capitals still match.
  rewriteManifest(folder, queueDigest, text::toUpper(queueDigest));
  EXPECT_TRUE(store_->VerifyBackup(folder.string()));

  std::string bytes = contentOf(folder / "queue.db");
  // Flips one bit in the middle of the file and keeps its size, so the damage shows in the digest
  // but not in the length.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(folder / "queue.db", std::ios::trunc | std::ios::binary) << bytes;
  EXPECT_EQ(store_->VerifyBackup(folder.string()).error().message,
            "backup checksum mismatch: queue.db");

  // A fresh backup, because the first one is now damaged and would fail whatever its manifest
  // said.
  const fs::path other = backup();
  rewriteManifest(other, "\"schema\": 1", "\"schema\": 2");
  EXPECT_EQ(store_->VerifyBackup(other.string()).error().message,
            "backup_manifest_schema_unsupported");
  // The supported schema is put back first, so that the refusal below is owed to the file name and
  // not to the schema.
  rewriteManifest(other, "\"schema\": 2", "\"schema\": 1");
  rewriteManifest(other, "\"queue.db\"", "\"../manual/queue.db\"");
  EXPECT_FALSE(store_->VerifyBackup(other.string()));

  const fs::path broken = backup();
  fs::remove(broken / "manager.db");
  EXPECT_FALSE(store_->VerifyBackup(broken.string()));
  // With the manifest gone as well there is nothing to check against, and that must count as a
  // failure rather than as nothing wrong.
  fs::remove(broken / "manifest.json");
  EXPECT_FALSE(store_->VerifyBackup(broken.string()));
}

TEST_F(BackupTest, RetentionKeepsTheNewestFoldersOfEachKind) {
  // Manual backups go by the first count, 2, and daily ones by the second, 1.
  ASSERT_TRUE(store_->SetBackupConfig("", false, 2, 1, 1, 2));
  const fs::path hourly = backup("hourly");
  const fs::path preUpdate = backup("pre-update");
  // Only folders named like a backup are ever removed.
  for (const char* foreign : {"manual/20000101_000000.keep", "manual/notes", "manual/x"}) {
    fs::create_directories(recovery() / foreign);
  }
  // A plain file with a well-formed backup name. Dated 2000, it and the lookalike folder above
  // would be the first to go if retention counted them.
  std::ofstream(recovery() / "manual" / "20000101_000001") << "a file";

  std::vector<fs::path> manual;
  for (int i = 0; i < 3; ++i) manual.push_back(backup("manual"));
  EXPECT_FALSE(fs::exists(manual[0]));
  EXPECT_TRUE(fs::exists(manual[1]));
  EXPECT_TRUE(fs::exists(manual[2]));
  // The hourly backup is older than the three manual ones, yet stands: each kind is counted in its
  // own folder.
  EXPECT_TRUE(fs::exists(hourly));
  EXPECT_TRUE(fs::exists(preUpdate));
  EXPECT_EQ(namesIn(recovery() / "manual"),
            (std::vector<std::string>{"20000101_000000.keep", "20000101_000001",
                                      manual[1].filename().string(), manual[2].filename().string(),
                                      "notes", "x"}));

  const fs::path firstDaily = backup("daily");
  const fs::path secondDaily = backup("daily");  // keep_daily 1
  EXPECT_FALSE(fs::exists(firstDaily));
  EXPECT_TRUE(fs::exists(secondDaily));
}

TEST_F(BackupTest, ExternalCopyKeepsAtLeastFourteenPerKind) {
  const fs::path external = dir_.path() / "second disk";
  // The local count of 100 keeps the 15 backups in place to compare with their copies. The
  // external count is the larger of 14 and keep_daily, here 7, so the fifteenth copy pushes out
  // the first.
  ASSERT_TRUE(store_->SetBackupConfig(external.string(), true, 100, 7, 1, 2));
  std::vector<fs::path> made;
  for (int i = 0; i < 15; ++i) made.push_back(backup());
  const fs::path base = external / "CorvelManager" / "manual";
  EXPECT_EQ(namesIn(base).size(), 14u);
  EXPECT_FALSE(fs::exists(base / made.front().filename()));
  const fs::path copy = base / made.back().filename();
  EXPECT_EQ(modeOf(copy), 0700u);
  for (const char* name : {"manager.db", "queue.db", "manifest.json"}) {
    EXPECT_EQ(contentOf(copy / name), contentOf(made.back() / name)) << name;
    EXPECT_EQ(modeOf(copy / name), 0600u) << name;
  }
  EXPECT_TRUE(store_->VerifyBackup(copy.string()));

  // A keep_daily above fourteen is the external count.
  ASSERT_TRUE(store_->SetBackupConfig(external.string(), true, 100, 16, 1, 2));
  // Three more make 14 + 3 = 17 copies, one over the new count of 16.
  for (int i = 0; i < 3; ++i) backup();
  EXPECT_EQ(namesIn(base).size(), 16u);

  // An external copy that cannot be made leaves the backup standing.
  const fs::path blocked = dir_.path() / "not a folder";
  // A regular file stands where the external folder should be, so no folder can be created below
  // it.
  std::ofstream(blocked) << "x";
  ASSERT_TRUE(store_->SetBackupConfig(blocked.string(), true, 100, 7, 1, 2));
  const fs::path local = backup();
  EXPECT_TRUE(store_->VerifyBackup(local.string()));
  EXPECT_EQ(store_->Status()->lastBackupError, "");
}

TEST_F(BackupTest, AFailedCopyLeavesNoFolderAndRecordsTheError) {
  const fs::path good = backup();
  // The disk refuses the queue's copy: something stands where it goes.
  store_->observeBackups([](std::string_view step, const std::string& folder) {
    // The directory has an entry inside, so removing that single path cannot clear the way for the
    // copy.
    if (step == "started") fs::create_directories(fs::path(folder) / "queue.db" / "in the way");
  });
  // Called directly because the helper expects success and would advance the clock; the good
  // backup therefore still lies one second back in the last check.
  auto failed = store_->RunBackup("manual");
  ASSERT_FALSE(failed);
  EXPECT_EQ(namesIn(recovery() / "manual"), (std::vector<std::string>{good.filename().string()}));
  EXPECT_EQ(namesIn(recovery() / ".incomplete"), (std::vector<std::string>{}));
  auto status = store_->Status();
  // The failure replaces the error text alone: path and time go on naming the last backup that
  // succeeded.
  EXPECT_EQ(status->lastBackupError, failed.error().message);
  EXPECT_EQ(status->lastBackupPath, good.string());
  EXPECT_EQ(status->lastBackupAt, nowSeconds() - 1);
}

TEST_F(BackupTest, ACrashAtAnyStepLeavesNoBackupFolderOrOneThatVerifies) {
  const fs::path kindDir = recovery() / "manual";
  backup();
  // Each step is paired with the number of folders expected afterwards. Until the rename there is
  // just the earlier backup, 1; at "placed" the new folder has its final name, making 2.
  const std::pair<std::string_view, std::size_t> crashes[] = {
      {"started", 1}, {"manager.db", 1}, {"queue.db", 1}, {"manifest.json", 1}, {"placed", 2}};
  for (const auto& [step, folders] : crashes) {
    // The backup runs in a child process that ends at once at that step, as a crash would.
    EXPECT_EXIT(
        {
          store_->observeBackups([crashAt = step](std::string_view reached, const std::string&) {
            // _exit runs no destructors or exit handlers, so nothing half-built is tidied up. Code
            // 7 proves the step was reached; a run that never gets there ends with 0 and fails the
            // expectation. The observer is set inside the child, so the parent's later backups run
            // without it.
            if (reached == crashAt) ::_exit(7);
          });
          (void)store_->RunBackup("manual");
          ::_exit(0);
        },
        ::testing::ExitedWithCode(7), "")
        << step;
    const std::vector<std::string> names = namesIn(kindDir);
    EXPECT_EQ(names.size(), folders) << step;
    for (const std::string& name : names) {
      EXPECT_TRUE(store_->VerifyBackup((kindDir / name).string())) << step << ": " << name;
    }
    // What the crash left half-built goes with the next backup.
    for (const std::string& name : names) fs::remove_all(kindDir / name);
    // Also leaves exactly one folder in place for the next round, which the expected counts of 1
    // and 2 rely on.
    const fs::path next = backup();
    EXPECT_TRUE(store_->VerifyBackup(next.string())) << step;
    EXPECT_EQ(namesIn(recovery() / ".incomplete"), (std::vector<std::string>{})) << step;
  }
}

// The clock stands still here, so four workers with five backups each compete for 20 names in one
// second.
TEST_F(BackupTest, BackupsOfOneSecondTakeTurnsAndNamesOfTheirOwn) {
  ASSERT_TRUE(store_->Enqueue("m1", "retail", "", std::string(200000, 'p')));
  std::mutex mu;
  std::vector<std::string> made;
  std::atomic<int> failures = 0;
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto folder = store_->RunBackup("manual");
        if (!folder || !store_->VerifyBackup(*folder)) {
          // Workers only count failures; the expectation is made on the main thread once they are
          // done.
          ++failures;
          continue;
        }
        std::lock_guard lock(mu);
        made.push_back(fs::path(*folder).filename().string());
      }
    });
  }
  // Destroying a jthread joins it, so from here on the list can be read without the lock.
  workers.clear();
  EXPECT_EQ(failures, 0);
  const std::string stamp = backupStamp(clock_.now());
  std::vector<std::string> expected{stamp};
  // The first backup has the bare stamp, the others _002 to _020. Three digits keep text order
  // equal to the order of making; unpadded, "_10" would sort before "_2".
  for (int n = 2; n <= 20; ++n) expected.push_back(fmt::format("{}_{:03}", stamp, n));
  std::ranges::sort(made);
  std::ranges::sort(expected);
  EXPECT_EQ(made, expected);
  EXPECT_EQ(namesIn(recovery() / "manual"), expected);

  // Retention counts a later backup of the same second as newer, "_010" after "_009".
  ASSERT_TRUE(store_->SetBackupConfig("", false, 2, 7, 1, 2));
  // The clock has not moved yet, so this backup becomes _021 and, with two kept, leaves _020
  // beside it.
  backup();
  EXPECT_EQ(namesIn(recovery() / "manual"),
            (std::vector<std::string>{stamp + "_020", stamp + "_021"}));
}

// More backups in one second than retention keeps, locally and on the second disk: each stands
// and verifies when its run returns, no name comes back once retention freed it, and the names
// sort in the order the backups were made.
TEST_F(BackupTest, RetentionWithinOneSecondNeverTakesTheBackupJustMade) {
  const fs::path external = dir_.path() / "second disk";
  ASSERT_TRUE(store_->SetBackupConfig(external.string(), true, 3, 1, 1, 2));
  const fs::path local = recovery() / "manual";
  const fs::path copies = external / "CorvelManager" / "manual";
  std::vector<std::string> made;
  for (int i = 0; i < 16; ++i) {
    // Called directly, so that the 16 runs fall in the same second.
    auto folder = store_->RunBackup("manual");
    ASSERT_TRUE(folder) << folder.error().message;
    const std::string name = fs::path(*folder).filename().string();
    EXPECT_TRUE(store_->VerifyBackup(*folder)) << name;
    EXPECT_TRUE(store_->VerifyBackup((copies / name).string())) << name;
    EXPECT_EQ(store_->Status()->lastBackupPath, *folder);
    made.push_back(name);
  }
  const std::string stamp = backupStamp(clock_.now());
  EXPECT_EQ(made.front(), stamp);
  EXPECT_EQ(made[1], stamp + "_002");
  EXPECT_EQ(made.back(), stamp + "_016");
  EXPECT_TRUE(std::ranges::is_sorted(made));
  // Three stay locally, _014 to _016, and 14 on the second disk, _003 to _016. Numbering went on
  // to _016 although the early names were long free locally.
  EXPECT_EQ(namesIn(local), (std::vector<std::string>(made.end() - 3, made.end())));
  EXPECT_EQ(namesIn(copies), (std::vector<std::string>(made.end() - 14, made.end())));

  // A clock set back gives the next backup the oldest name; it stands all the same.
  clock_.setNow(clock_.now() - 1h);
  auto earlier = store_->RunBackup("manual");
  ASSERT_TRUE(earlier) << earlier.error().message;
  EXPECT_TRUE(store_->VerifyBackup(*earlier));
  const std::string name = fs::path(*earlier).filename().string();
  EXPECT_TRUE(store_->VerifyBackup((copies / name).string()));
  // The new backup takes one of the three places despite its earlier time, so two remain for the
  // others and made[13] goes. Its name is an hour earlier and therefore lists first.
  EXPECT_EQ(namesIn(local), (std::vector<std::string>{name, made[14], made[15]}));
}

// Backups made while the clock ran a year ahead keep their later names once it is put right:
// the real backups made after that are what retention keeps, of every kind.
TEST_F(BackupTest, BackupsMadeAfterTheClockIsPutRightAreKeptOverThoseNamedAhead) {
  // Both counts are 2, so the same expectation serves the daily kind and the others.
  ASSERT_TRUE(store_->SetBackupConfig("", false, 2, 2, 1, 2));
  const clock::SystemTime real = clock_.now();
  for (const std::string kind : {"manual", "hourly", "daily", "pre-update"}) {
    SCOPED_TRACE(kind);
    clock_.setNow(real + 24h * 365);
    // These two fill the kept count. Their names and recorded times are both later than those of
    // the real backups, so an order by either alone would keep them and drop the real ones.
    for (int i = 0; i < 2; ++i) backup(kind);
    clock_.setNow(real);
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) made.push_back(backup(kind).filename().string());
    EXPECT_EQ(namesIn(recovery() / kind), (std::vector<std::string>{made[1], made[2]}));
  }
}

TEST_F(BackupTest, ExternalCopiesMadeAfterTheClockIsPutRightAreKeptOverThoseNamedAhead) {
  const fs::path external = dir_.path() / "second disk";
  ASSERT_TRUE(store_->SetBackupConfig(external.string(), true, 3, 1, 1, 2));
  const clock::SystemTime real = clock_.now();
  clock_.setNow(real + 24h * 365);
  // Fills the external count of 14 exactly, so each real backup made afterwards has to displace a
  // copy named a year ahead.
  for (int i = 0; i < 14; ++i) backup();
  clock_.setNow(real);
  std::vector<std::string> made;
  for (int i = 0; i < 2; ++i) made.push_back(backup().filename().string());
  const std::vector<std::string> copies = namesIn(external / "CorvelManager" / "manual");
  EXPECT_EQ(copies.size(), 14u);
  for (const std::string& name : made) {
    // The binary search relies on the listing being sorted.
    EXPECT_TRUE(std::ranges::binary_search(copies, name)) << name;
  }
}

// The night the clocks go back an hour: the backups of the repeated hour take local names that
// sort before those made earlier that night, and retention keeps the newest all the same, here
// and on the second disk.
TEST_F(BackupTest, RetentionKeepsTheNewestAcrossTheNightTheClocksGoBack) {
  if (!fs::exists("/usr/share/zoneinfo/Europe/Berlin")) GTEST_SKIP() << "no time zone data";
  const testsupport::LocalTimeZone berlin("Europe/Berlin");
  const fs::path external = dir_.path() / "second disk";
  ASSERT_TRUE(store_->SetBackupConfig(external.string(), true, 3, 1, 1, 2));
  // 00:10 UTC is 02:10 summer time; 01:10 UTC is 02:10 again, in winter time.
  const clock::SystemTime night = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25};
  std::vector<std::string> made;
  // Offsets from midnight UTC, giving local times 02:10, 02:30, 02:50 and, after the change, 02:10
  // again.
  for (const auto utc : {10min, 30min, 50min, 70min}) {
    clock_.setNow(night + utc);
    made.push_back(backup().filename().string());
  }
  // The fourth backup gets a suffix because the first still holds the name 20261025_021000: three
  // are kept, and only three existed before it.
  EXPECT_EQ(made, (std::vector<std::string>{"20261025_021000", "20261025_023000", "20261025_025000",
                                            "20261025_021000_002"}));
  // The first backup goes, although by name the fourth follows directly after it and sorts before
  // the other two.
  std::vector<std::string> newest(made.begin() + 1, made.end());
  std::ranges::sort(newest);
  EXPECT_EQ(namesIn(recovery() / "manual"), newest);
  // Four copies are well below the external count of 14, so the first one is still there.
  EXPECT_EQ(namesIn(external / "CorvelManager" / "manual"), (std::vector<std::string>{
                                                                "20261025_021000",
                                                                "20261025_021000_002",
                                                                "20261025_023000",
                                                                "20261025_025000",
                                                            }));

  // A backup whose manifest cannot be read counts as the oldest.
  fs::remove(recovery() / "manual" / made[3] / "manifest.json");
  // 01:30 UTC is 02:30 winter time, a name already taken, so this becomes 20261025_023000_002.
  clock_.setNow(night + 90min);
  made.push_back(backup().filename().string());
  // made[3] was made after made[1] and made[2] but is the one dropped, because its manifest is
  // gone. The list is in name order: 023000, 023000_002, 025000.
  EXPECT_EQ(namesIn(recovery() / "manual"), (std::vector<std::string>{made[1], made[4], made[2]}));
}

}  // namespace
}  // namespace scanlume::managerstore
