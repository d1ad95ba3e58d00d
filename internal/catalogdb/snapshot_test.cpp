#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/catalogdb/test_support.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/log/log.h"
#include "testing/support/eventually.h"
#include "testing/support/process_maps.h"

namespace scanlume::catalogdb {
namespace {

using testing::CatalogTest;
using testing::item;
namespace fs = std::filesystem;

class SnapshotTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    api2::Product old = item("old", {"100"}, "1.00", 40);
    loadSnapshot({old}, 50);
  }

  std::unique_ptr<CatalogSnapshot> finalizedSnapshot() {
    auto snapshot = store().BeginSnapshot();
    EXPECT_TRUE(snapshot) << snapshot.error().message;
    if (!snapshot) return nullptr;
    EXPECT_TRUE((*snapshot)->ApplyPage({item("new", {"200"}, "2.00", 90)}));
    EXPECT_TRUE((*snapshot)->ApplyPage({item("late", {"300"}, "3.00", 120)}));
    EXPECT_EQ((*snapshot)->Count(), 2);
    auto finalized = (*snapshot)->Finalize("src-key", "onec", "retail30", 100, 130, "finished");
    EXPECT_TRUE(finalized) << finalized.error().message;
    return std::move(*snapshot);
  }

  bool oldCatalogIsLive() { return lookup("100").Found && !lookup("200").Found; }
};

TEST_F(SnapshotTest, ActivationSwapsTheWholeFile) {
  ASSERT_TRUE(store().ApplyChanges({}, 60));
  {
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db->exec("INSERT INTO catalog_meta VALUES('foreign','kept until the swap')"));
  }
  auto snapshot = finalizedSnapshot();
  EXPECT_TRUE(oldCatalogIsLive());  // building never touches the live file
  // The snapshot builds its file without the readers' indexes; the finished file has them all.
  const std::string fresh = (dir_.path() / "fresh.sqlite3").string();
  ASSERT_TRUE(OpenCatalog(fresh));
  constexpr std::string_view kLayout = "SELECT type,name,sql FROM sqlite_master ORDER BY type,name";
  EXPECT_EQ(testing::rowsOf(path() + ".next", kLayout), testing::rowsOf(fresh, kLayout));
  ASSERT_TRUE(store().ActivateSnapshot(snapshot.get()));

  EXPECT_FALSE(lookup("100").Found);
  EXPECT_EQ(lookup("200").RetailPrice, "2.00");
  EXPECT_EQ(
      rows("SELECT key,value FROM catalog_meta ORDER BY key"),
      (std::vector<std::string>{
          "configuration|retail30", "current_revision|130", "last_error|",
          "last_full_sync_at|finished", "last_successful_sync_at|2024-01-01T00:00:00Z", "ready|1",
          "schema_version|6", "snapshot_revision|100", "source|onec", "source_key|src-key"}));
  EXPECT_EQ(rows("SELECT external_id,revision FROM product_revisions ORDER BY external_id"),
            (std::vector<std::string>{"late|120", "new|100"}));
  EXPECT_EQ(store().SourceKey(), "src-key");
  EXPECT_TRUE(fs::exists(path() + ".last-good"));
  EXPECT_FALSE(fs::exists(path() + ".next"));
  EXPECT_EQ(testing::rowsOf(path() + ".last-good", "SELECT external_id FROM products"),
            std::vector<std::string>{"old"});

  snapshot->Abort();  // spent: must not touch the live file
  EXPECT_TRUE(lookup("200").Found);
}

// Lookups from many threads at once each take a reader of their own; all of them read through
// one map of the file, before a swap and after it (the old file's map is gone then).
TEST_F(SnapshotTest, ReadersOfTheFileShareOneMapAcrossASwap) {
  auto lookUpFromThreads = [&](std::string_view barcode) {
    std::vector<std::thread> threads;
    std::atomic<int> found = 0;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i)
          found += store().Lookup(barcode).value_or(LookupResult{}).Found;
      });
    }
    for (std::thread& thread : threads) thread.join();
    return found.load();
  };
  EXPECT_EQ(lookUpFromThreads("100"), 1600);
  EXPECT_EQ(testsupport::mapsOf(path()), 1);

  auto snapshot = finalizedSnapshot();
  ASSERT_TRUE(store().ActivateSnapshot(snapshot.get()));
  EXPECT_EQ(lookUpFromThreads("200"), 1600);
  EXPECT_EQ(testsupport::mapsOf(path()), 1);
  EXPECT_EQ(testsupport::mapsOf(path() + ".last-good"), 0);
}

// Lookups that never overlap need one reader, whichever threads they run on: a thread that finds
// no idle reader of its own takes another thread's before it opens one.
TEST_F(SnapshotTest, LookupsOneAtATimeShareOneReaderWhateverTheirThread) {
  ASSERT_TRUE(store().Lookup("100"));
  const int descriptors = testsupport::descriptorsOf(path());
  // The threads stay until the end, so that none has the id of one before it.
  std::atomic<int> served = 0;
  std::latch finished(1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      EXPECT_TRUE(store().Lookup("100").value_or(LookupResult{}).Found);
      served.fetch_add(1);
      served.notify_one();
      finished.wait();
    });
    for (int now = served.load(); now <= t; now = served.load()) served.wait(now);
  }
  finished.count_down();
  EXPECT_EQ(testsupport::descriptorsOf(path()), descriptors);
}

// Freeing a large file's blocks takes the kernel half a second and more: the file the swap before
// had kept is deleted only once lookups run again, never while they wait for the swap, and
// its caller does not wait for it either.
TEST_F(SnapshotTest, TheReplacedFileIsDeletedOnlyOnceTheStoreIsFree) {
  ASSERT_TRUE(fs::exists(path() + ".last-good"));
  // Held open, the replaced file's inode shows when its last name goes.
  const int replaced = ::open((path() + ".last-good").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(replaced, 0);
  auto links = [&] {
    struct stat info {};
    EXPECT_EQ(::fstat(replaced, &info), 0);
    return info.st_nlink;
  };
  std::vector<SwapStep> steps;
  std::thread reader;
  std::atomic<bool> answered = false;
  std::atomic<bool> returned = false;
  bool linkedAtRemoval = false;
  bool answeredAtRemoval = false;
  bool returnedBeforeRemoval = false;
  store_.reset();
  open({.swapFault = [&](SwapStep step) -> Result<void> {
    steps.push_back(step);
    if (step != SwapStep::removeReplaced) {
      EXPECT_EQ(links(), 1u) << "deleted under the lock, before step " << static_cast<int>(step);
      return {};
    }
    linkedAtRemoval = links() == 1;
    returnedBeforeRemoval = testsupport::eventually([&] { return returned.load(); });
    // The store is free: a lookup from another thread gets its answer, from the new file.
    reader = std::thread([&] { answered = store().Lookup("200").value_or(LookupResult{}).Found; });
    answeredAtRemoval = testsupport::eventually([&] { return answered.load(); });
    return {};
  }});
  auto snapshot = finalizedSnapshot();
  ASSERT_TRUE(store().ActivateSnapshot(snapshot.get()));
  returned = true;
  ASSERT_TRUE(store().Close());  // waits for the removal
  reader.join();
  EXPECT_TRUE(returnedBeforeRemoval) << "the swap's caller waited for the removal";
  EXPECT_EQ(steps, (std::vector<SwapStep>{SwapStep::moveLiveAside, SwapStep::moveNextIntoPlace,
                                          SwapStep::openNew, SwapStep::syncFolder,
                                          SwapStep::removeReplaced}));
  EXPECT_TRUE(linkedAtRemoval);
  EXPECT_TRUE(answeredAtRemoval) << "the swap still held the store";
  EXPECT_EQ(links(), 0u);
  ::close(replaced);
  EXPECT_EQ(testing::rowsOf(path() + ".last-good", "SELECT external_id FROM products"),
            std::vector<std::string>{"old"});
  for (std::string_view leftover : {".retired", ".retired-wal", ".retired-shm"}) {
    EXPECT_FALSE(fs::exists(path() + std::string(leftover))) << leftover;
  }
}

// Another program reads the catalog in one transaction begun before deltas 1001-1005, whose
// frames it still needs in the log; a full then meets a refused rename. The log is never
// deleted: the swap fails with the old catalog whole, which keeps every delta after the reader
// ends and after a restart. Without the reader, the same swap's log is emptied into the file.
TEST_F(SnapshotTest, ASwapNeverLosesTheDeltasInTheLogAnotherReaderHolds) {
  for (const bool outsideReader : {true, false}) {
    SCOPED_TRACE(outsideReader ? "with an outside reader" : "alone");
    store_.reset();
    file_ = outsideReader ? "held/catalog.db" : "alone/catalog.db";
    // The first full's removal of the replaced file asks it on a thread of its own.
    std::atomic<bool> refused = false;
    open({.swapFault = [&](SwapStep step) -> Result<void> {
      if (refused && step == SwapStep::moveLiveAside) return fail("rename refused");
      return {};
    }});
    loadSnapshot({item("old", {"100"}, "1.00", 40)}, 1000);
    refused = true;
    std::optional<sqlite::Database> reader;
    if (outsideReader) {
      auto opened = sqlite::Database::open(path(), {.readOnly = true});
      ASSERT_TRUE(opened) << opened.error().message;
      reader = std::move(*opened);
      ASSERT_TRUE(reader->exec("BEGIN"));
      // The first read takes the reader's snapshot.
      auto rows = reader->query("SELECT count(*) FROM catalog_meta");
      ASSERT_TRUE(rows && *rows->next());
    }
    for (int revision = 1001; revision <= 1005; ++revision) {
      auto applied = store().ApplyChanges(
          {item(fmt::format("d{}", revision), {std::to_string(revision)}, "5.00", revision)},
          revision);
      ASSERT_TRUE(applied) << applied.error().message;
    }
    auto snapshot = finalizedSnapshot();
    EXPECT_FALSE(store().ActivateSnapshot(snapshot.get()));
    reader.reset();
    EXPECT_EQ(store().Status().CurrentRevision, 1005);
    EXPECT_TRUE(lookup("1005").Found);
    store_.reset();
    open();
    EXPECT_EQ(store().Status().CurrentRevision, 1005);
    for (int revision = 1001; revision <= 1005; ++revision) {
      EXPECT_TRUE(lookup(std::to_string(revision)).Found) << revision;
    }
    EXPECT_EQ(rows("PRAGMA quick_check"), std::vector<std::string>{"ok"});
  }
}

TEST_F(SnapshotTest, ActivationRefusesSnapshotsThatAreNotReady) {
  EXPECT_EQ(store().ActivateSnapshot(nullptr).error().message, "snapshot is nil");
  auto snapshot = store().BeginSnapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(store().ActivateSnapshot(snapshot->get()).error().message, "snapshot is not finalized");
  EXPECT_TRUE(oldCatalogIsLive());
}

TEST_F(SnapshotTest, AbortAndBeginRemoveTheSnapshotFiles) {
  auto snapshot = store().BeginSnapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE((*snapshot)->ApplyPage({item("x", {"9"})}));
  snapshot->reset();  // abandoned without Abort: the file stays
  ASSERT_TRUE(fs::exists(path() + ".next"));

  auto next = store().BeginSnapshot();
  ASSERT_TRUE(next);
  EXPECT_EQ(testing::rowsOf(path() + ".next", "SELECT COUNT(*) FROM products"),
            std::vector<std::string>{"0"});
  (*next)->Abort();
  (*next)->Abort();
  EXPECT_FALSE(fs::exists(path() + ".next"));
  EXPECT_FALSE(fs::exists(path() + ".next-wal"));
  EXPECT_TRUE(oldCatalogIsLive());
}

TEST_F(CatalogTest, TheFirstSnapshotNeedsNoLiveFile) {
  fs::remove(path());  // as if the live file had never been made
  loadSnapshot({item("a", {"1"})});
  EXPECT_TRUE(lookup("1").Found);
  EXPECT_FALSE(fs::exists(path() + ".last-good"));
}

enum class AfterFault { oldCatalogBack, reopenedLater };

struct SwapFaultCase {
  std::vector<SwapStep> failing;
  AfterFault after;
};

TEST_F(SnapshotTest, AFailedSwapLeavesTheOldCatalogLive) {
  const SwapFaultCase cases[] = {
      {{SwapStep::moveLiveAside}, AfterFault::oldCatalogBack},
      {{SwapStep::moveNextIntoPlace}, AfterFault::oldCatalogBack},
      {{SwapStep::openNew}, AfterFault::oldCatalogBack},
      // The old file is back under the live path but would not open as the live one: tried
      // again later.
      {{SwapStep::openNew, SwapStep::reopenLive}, AfterFault::reopenedLater},
      {{SwapStep::moveLiveAside, SwapStep::reopenLive}, AfterFault::reopenedLater},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const SwapFaultCase& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    store_.reset();
    open({.swapFault = [&](SwapStep step) -> Result<void> {
      if (std::ranges::find(c.failing, step) != c.failing.end()) return fail("injected");
      return {};
    }});
    ASSERT_TRUE(oldCatalogIsLive());
    auto snapshot = finalizedSnapshot();

    auto activated = store().ActivateSnapshot(snapshot.get());
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().message, "injected");
    switch (c.after) {
      case AfterFault::oldCatalogBack:
        EXPECT_TRUE(oldCatalogIsLive());
        EXPECT_TRUE(store().Status().Ready);
        break;
      case AfterFault::reopenedLater:
        // Served read only meanwhile.
        EXPECT_TRUE(oldCatalogIsLive());
        EXPECT_FALSE(store().ApplyChanges({item("early", {"600"}, "6.00", 70)}, 70));
        EXPECT_EQ(store().Status().LastError,
                  "catalog could not be opened, next attempt in 1 s: injected");
        ASSERT_TRUE(clock_.waitForSleepers(1));
        clock_.advance(std::chrono::seconds(1));
        EXPECT_TRUE(testsupport::eventually([&] { return store().Status().LastError.empty(); }));
        EXPECT_TRUE(oldCatalogIsLive());
        EXPECT_TRUE(store().Status().Ready);
        EXPECT_TRUE(store().ApplyChanges({item("delta", {"500"}, "5.00", 60)}, 60));
        break;
    }
    snapshot->Abort();
    EXPECT_FALSE(fs::exists(path() + ".next"));
    // Its threads call the fault hook, which reads this case: they end with it.
    store_.reset();
  }
}

// The catalogs of both kinds: the synced one, opened once, and the DataHub's, opened again with
// back-off when its start finds it closed.
struct CatalogFile {
  std::string name;
  bool retryOpen;
};
const CatalogFile kCatalogFiles[] = {{"HTTP_DB/catalog.sqlite3", false},
                                     {"DataHub/catalog.db", true}};

bool isRename(SwapStep step) {
  return step == SwapStep::moveLiveAside || step == SwapStep::moveNextIntoPlace ||
         step == SwapStep::restoreLive;
}

// A disk that turns read-only (EROFS) or fails (EIO) in the middle of a swap refuses every
// rename from then on, the one that would put the old file back included. The old catalog
// serves lookups meanwhile, read only, and the store opens it as the live one as soon as the disk
// lets it be put back, without a restart.
TEST_F(SnapshotTest, ASwapTheDiskRefusesLeavesACatalogThatOpensOnceTheDiskAllows) {
  const SwapStep firstRefused[] = {SwapStep::moveLiveAside, SwapStep::moveNextIntoPlace,
                                   SwapStep::openNew};
  int run = 0;
  for (const CatalogFile& file : kCatalogFiles) {
    for (const SwapStep first : firstRefused) {
      for (const int code : {EROFS, EIO}) {
        SCOPED_TRACE(::testing::Message() << file.name << " from step " << static_cast<int>(first)
                                          << ": " << systemMessage(code));
        std::atomic<bool> refusing{false};
        file_ = fmt::format("run{}/{}", run++, file.name);
        store_.reset();
        open({.retryOpen = file.retryOpen});
        loadSnapshot({item("old", {"100"}, "1.00", 40)}, 50);
        store_.reset();
        open({.swapFault = [&](SwapStep step) -> Result<void> {
                if (step == first) refusing = true;
                if (refusing && (isRename(step) || step == first)) return fail(systemMessage(code));
                return {};
              },
              .retryOpen = file.retryOpen});
        auto snapshot = finalizedSnapshot();
        auto activated = store().ActivateSnapshot(snapshot.get());
        ASSERT_FALSE(activated);
        EXPECT_EQ(activated.error().message, systemMessage(code));
        snapshot->Abort();
        // Refused after the old file was moved aside, it cannot be put back yet.
        if (first != SwapStep::moveLiveAside) {
          // The old catalog, whole where the refused renames left it, serves meanwhile; the
          // status says the live file is still to be opened, and writes wait for it.
          EXPECT_NE(store().Status().LastError, "");
          EXPECT_TRUE(store().Status().Ready);
          EXPECT_TRUE(oldCatalogIsLive());
          EXPECT_FALSE(store().ApplyChanges({item("early", {"600"}, "6.00", 70)}, 70));
          // Tried again while the disk still refuses, and again later.
          ASSERT_TRUE(clock_.waitForSleepers(1));
          clock_.advance(std::chrono::seconds(1));
          ASSERT_TRUE(clock_.waitForSleepers(1));
          EXPECT_NE(store().Status().LastError, "");
          EXPECT_TRUE(oldCatalogIsLive());
          // A push of the whole catalog again meanwhile must not take the old file's place as
          // the one a swap replaced.
          auto again = finalizedSnapshot();
          EXPECT_FALSE(store().ActivateSnapshot(again.get()));
          again->Abort();
        }

        refusing = false;
        ASSERT_TRUE(testsupport::eventually(
            [&] {
              clock_.advance(std::chrono::seconds(1));
              const catalogdb::Status status = store().Status();
              return status.Ready && status.LastError.empty();
            },
            testsupport::kPatience, std::chrono::milliseconds(10)));
        EXPECT_TRUE(oldCatalogIsLive());
        EXPECT_EQ(store().Status().LastError, "");
        auto applied = store().ApplyChanges({item("delta", {"500"}, "5.00", 60)}, 60);
        ASSERT_TRUE(applied) << applied.error().message;
        EXPECT_TRUE(lookup("500").Found);
        // Its threads call the fault hook, which reads this run's state: they end with it.
        store_.reset();
      }
    }
  }
}

// The caller hears of a swap (the 1C side gets its answer) only once its renames are on disk.
// A sync that fails leaves the new catalog live, and says so in the answer and the log.
TEST_F(SnapshotTest, ASwapIsDoneOnlyOnceTheFolderIsSynced) {
  for (const bool syncFails : {false, true}) {
    SCOPED_TRACE(syncFails ? "sync fails" : "sync succeeds");
    std::vector<SwapStep> steps;
    bool newFileInPlaceAtSync = false;
    // The folders really synced, each with the steps done by then.
    std::vector<std::pair<fs::path, std::vector<SwapStep>>> synced;
    store_.reset();
    open();
    loadSnapshot({item("old", {"100"}, "1.00", 40)}, 50);
    store_.reset();
    open({.swapFault = [&](SwapStep step) -> Result<void> {
            if (step == SwapStep::removeReplaced) return {};
            steps.push_back(step);
            if (step != SwapStep::syncFolder) return {};
            newFileInPlaceAtSync = !fs::exists(path() + ".next") &&
                                   testing::rowsOf(path(), "SELECT external_id FROM products") ==
                                       std::vector<std::string>{"late", "new"};
            if (syncFails) return fail("injected");
            return {};
          },
          .folderSync =
              [&](const fs::path& folder) {
                synced.emplace_back(folder, steps);
                return files::fsyncDir(folder);
              }});
    std::vector<std::string> lines;
    log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
    auto snapshot = finalizedSnapshot();
    auto activated = store().ActivateSnapshot(snapshot.get());

    EXPECT_EQ(steps, (std::vector<SwapStep>{SwapStep::moveLiveAside, SwapStep::moveNextIntoPlace,
                                            SwapStep::openNew, SwapStep::syncFolder}));
    EXPECT_TRUE(newFileInPlaceAtSync);
    snapshot->Abort();  // live either way: must not touch it
    EXPECT_TRUE(lookup("200").Found);
    EXPECT_FALSE(lookup("100").Found);
    if (!syncFails) {
      EXPECT_TRUE(activated);
      ASSERT_EQ(synced.size(), 1u);
      EXPECT_EQ(synced[0].first, fs::path(path()).parent_path());
      EXPECT_EQ(synced[0].second, steps);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error().message, "injected");
    EXPECT_TRUE(synced.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("catalog_swap sync_error path=\"" + path() + "\" error=\"injected\""),
              std::string::npos)
        << lines[0];
    // The next swap goes as any other.
    store_.reset();
    open();
    loadSnapshot({item("next", {"400"})});
    EXPECT_TRUE(lookup("400").Found);
  }
}

// A power cut between a swap's two renames leaves the replaced catalog as P.last-good and no P.
// Both catalogs (the synced one, opened once, and the DataHub's, opened again with back-off)
// put it back when they open, rather than starting an empty one that the next swap would
// make the only copy; the finished P.next stays for the next snapshot to replace.
TEST_F(SnapshotTest, TheCatalogACutSwapLeftIsPutBackOnOpen) {
  struct Case {
    std::string file;
    bool retryOpen;
  };
  const Case cases[] = {{"catalog.sqlite3", false}, {"catalog.db", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path cut = dir_.path() / ("cut-" + c.file);
    fs::create_directories(cut);
    store_.reset();
    open();
    loadSnapshot({item("old", {"100"}, "1.00", 40)}, 50);
    // The folder as the disk holds it when the power goes between the renames.
    store_.reset();
    open({.swapFault = [&](SwapStep step) -> Result<void> {
      if (step != SwapStep::moveNextIntoPlace) return {};
      for (const fs::directory_entry& entry :
           fs::directory_iterator(fs::path(path()).parent_path())) {
        std::string name = entry.path().filename().string();
        name.replace(0, fs::path(path()).filename().string().size(), c.file);
        fs::copy_file(entry.path(), cut / name);
      }
      return {};
    }});
    auto snapshot = finalizedSnapshot();
    ASSERT_TRUE(store().ActivateSnapshot(snapshot.get()));
    const std::string live = (cut / c.file).string();
    ASSERT_FALSE(fs::exists(live));
    ASSERT_TRUE(fs::exists(live + ".last-good"));
    ASSERT_TRUE(fs::exists(live + ".next"));

    std::vector<std::string> lines;
    log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
    auto reopened = OpenCatalog(live, {.clock = &clock_, .retryOpen = c.retryOpen});
    ASSERT_TRUE(reopened) << reopened.error().message;
    catalogdb::Status status = (*reopened)->Status();
    EXPECT_TRUE(status.Ready);
    EXPECT_EQ(status.ProductCount, 1);
    EXPECT_TRUE((*reopened)->Lookup("100").value_or(LookupResult{}).Found);
    EXPECT_FALSE(fs::exists(live + ".last-good"));
    EXPECT_EQ(testing::rowsOf(live + ".next", "SELECT external_id FROM products ORDER BY 1"),
              (std::vector<std::string>{"late", "new"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("catalog_open restored_last_good path=\"" + live + "\""),
              std::string::npos)
        << lines[0];
  }
}

// A live file that holds nothing (an open cut before its first write, or a reader that created
// it) or is not a database, beside the catalog the last swap replaced: that catalog serves, and
// the unusable file is kept as a damaged copy. Without a P.last-good the file is left as it was.
TEST_F(SnapshotTest, AnUnusableLiveFileGivesWayToTheLastGoodCatalog) {
  struct Case {
    std::string bytes;
    bool lastGood;
  };
  const Case cases[] = {{"", true},
                        {"not a catalog, whatever it once was", true},
                        {"not a catalog, whatever it once was", false}};
  int run = 0;
  for (const CatalogFile& file : kCatalogFiles) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << file.name << " holding \"" << c.bytes << "\""
                                        << (c.lastGood ? " beside P.last-good" : " alone"));
      file_ = fmt::format("run{}/{}", run++, file.name);
      store_.reset();
      open();
      loadSnapshot({item("old", {"100"}, "1.00", 40)}, 50);
      loadSnapshot({item("new", {"200"}, "2.00", 90)}, 100);
      store_.reset();
      if (!c.lastGood) fs::remove(path() + ".last-good");
      std::ofstream(path(), std::ios::trunc) << c.bytes;
      const fs::path folder = fs::path(path()).parent_path();
      const std::string name = fs::path(path()).filename().string();

      std::vector<std::string> lines;
      log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
      auto reopened = OpenCatalog(path(), {.clock = &clock_, .retryOpen = file.retryOpen});
      std::vector<fs::path> copies;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(name + ".corrupt.")) {
          copies.push_back(entry.path());
        }
      }
      if (!c.lastGood) {
        // A damaged file alone: the open fails (or is tried again) on that file, untouched.
        if (reopened) {
          EXPECT_FALSE((*reopened)->Status().Ready);
        }
        EXPECT_TRUE(copies.empty());
        EXPECT_EQ(testing::shownFile(path()), testing::shownBytes(c.bytes));
        continue;
      }
      ASSERT_TRUE(reopened) << reopened.error().message;
      store_ = std::move(*reopened);
      EXPECT_TRUE(store().Status().Ready);
      EXPECT_TRUE(oldCatalogIsLive());
      EXPECT_FALSE(fs::exists(path() + ".last-good"));
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(testing::shownFile(copies[0]), testing::shownBytes(c.bytes));
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find("catalog_open damaged_live_file path=\"" + path() + "\" kept=\"" +
                              copies[0].string() + "\""),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[1].find("catalog_open restored_last_good path=\"" + path() + "\""),
                std::string::npos)
          << lines[1];
      // The catalog put back is older than the one set aside: the status says so, and deltas
      // wait for the full that makes it whole again.
      EXPECT_TRUE(store().Status().LastError.starts_with("catalog put back from "))
          << store().Status().LastError;
      EXPECT_FALSE(store().ApplyChanges({item("delta", {"500"}, "5.00", 60)}, 60));
      loadSnapshot({item("full", {"300"}, "3.00", 110)}, 110);
      EXPECT_EQ(store().Status().LastError, "");
      auto applied = store().ApplyChanges({item("delta", {"500"}, "5.00", 120)}, 120);
      ASSERT_TRUE(applied) << applied.error().message;
      EXPECT_TRUE(lookup("500").Found);
    }
  }
}

TEST_F(SnapshotTest, ANewFileThatWillNotOpenNeverReplacesTheOldOne) {
  auto snapshot = finalizedSnapshot();
  {
    auto db = sqlite::Database::open(path() + ".next");
    ASSERT_TRUE(db->exec("UPDATE catalog_meta SET value='7' WHERE key='schema_version'"));
  }
  auto activated = store().ActivateSnapshot(snapshot.get());
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().message, "unsupported catalog schema_version=7");
  EXPECT_TRUE(oldCatalogIsLive());
  // It was opened beside the old one, which never moved.
  EXPECT_TRUE(fs::exists(path() + ".next"));
  EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(rows("SELECT external_id FROM products"), std::vector<std::string>{"old"});
}

// An export keeps the file from being swapped under it, but a swap that comes meanwhile must
// not hold lookups back while it waits: an export of a large catalog runs for seconds.
TEST_F(SnapshotTest, LookupsGoOnWhileASwapWaitsForAnExport) {
  auto snapshot = finalizedSnapshot();
  ASSERT_TRUE(snapshot);
  std::promise<void> exporting;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread exporter([&] {
    bool first = true;
    auto exported = store().ExportPages(1, [&](std::vector<api2::Product>& page) {
      EXPECT_EQ(page.front().external_id, "old");
      if (std::exchange(first, false)) {
        exporting.set_value();
        released.wait();
      }
      return Result<void>{};
    });
    EXPECT_TRUE(exported) << exported.error().message;
  });
  exporting.get_future().wait();
  std::atomic<bool> swapped = false;
  std::thread swapper([&] {
    auto activated = store().ActivateSnapshot(snapshot.get());
    EXPECT_TRUE(activated) << activated.error().message;
    swapped = true;
  });

  // Lookups for a second, time enough for the swap to reach its wait; each is answered from
  // the old catalog. One that is not answered within a minute waits behind the swap.
  std::future<Result<LookupResult>> stuck;  // ends only once the export is released
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!stuck.valid() && std::chrono::steady_clock::now() < until) {
    auto answered = std::async(std::launch::async, [&] { return store().Lookup("100"); });
    if (answered.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      stuck = std::move(answered);
    } else {
      auto found = answered.get();
      EXPECT_TRUE(found && found->Found);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(swapped);
  release.set_value();
  swapper.join();
  exporter.join();
  EXPECT_FALSE(stuck.valid()) << "a lookup waited behind the swap";
  EXPECT_TRUE(lookup("200").Found);
}

}  // namespace
}  // namespace scanlume::catalogdb
