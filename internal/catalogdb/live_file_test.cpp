// Who settles the live file, what moves with it, and what counts as a catalog worth putting
// back: on real catalog files.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/catalogdb/read_fault.h"
#include "internal/catalogdb/test_support.h"
#include "internal/files/files.h"
#include "internal/log/log.h"
#include "internal/platform/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/small_disk.h"

namespace scanlume::catalogdb {
namespace {

using testing::item;
namespace fs = std::filesystem;

// Products old-<n> with barcodes 1<n>, and new-<n> with barcodes 2<n>: enough rows that the
// barcodes and prices span many pages.
constexpr int kProducts = 3000;

std::vector<api2::Product> products(std::string_view kind, char barcodeDigit) {
  std::vector<api2::Product> items;
  for (int i = 0; i < kProducts; ++i) {
    api2::Product product = item(fmt::format("{}-{:05}", kind, i),
                                 {fmt::format("{}{:07}", barcodeDigit, i)}, "1.00", 40);
    api2::Price& price = product.variants->front().prices.emplace_back();
    price.price_type_id = "retail";
    price.price_type = "Розничная";
    price.value = api2::Decimal{fmt::format("{}.50", i)};
    items.push_back(std::move(product));
  }
  return items;
}

class LiveFileTest : public testing::CatalogTest {
 protected:
  // The live file holds the new catalog, P.last-good the old one; the store is closed.
  void twoCatalogs(bool large = false) {
    loadSnapshot(large ? products("old", '1') : std::vector{item("old", {"100"}, "1.00", 40)}, 50);
    loadSnapshot(large ? products("new", '2') : std::vector{item("new", {"200"}, "2.00", 90)}, 100);
    store_.reset();
  }

  // The files of the damaged copies.
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    const std::string prefix = fs::path(path()).filename().string() + ".corrupt.";
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::path(path()).parent_path())) {
      if (entry.path().filename().string().starts_with(prefix)) {
        names.push_back(entry.path().filename().string());
      }
    }
    std::ranges::sort(names);
    return names;
  }
  // The damaged copies of a whole catalog file, by its name.
  std::vector<std::string> copiedFiles() const {
    std::vector<std::string> names = copies();
    std::erase_if(names, [](const std::string& name) {
      return name.ends_with("-wal") || name.ends_with("-shm");
    });
    return names;
  }

  std::string bytesOf(const std::string& file) const { return testing::shownFile(file); }

  bool found(CatalogStore& store, std::string_view barcode) {
    auto hit = store.Lookup(barcode);
    return hit && hit->Found;
  }

  // Overwrites one page of the live file that holds rows of `table` (a leaf deep inside it).
  void damagePageOf(std::string_view table) {
    std::int64_t page = 0;
    std::int64_t pageSize = 0;
    {
      auto db = sqlite::Database::open(path(), {.applyPragmas = false, .readOnly = true});
      ASSERT_TRUE(db);
      auto rows = db->query(
          "SELECT pageno FROM dbstat WHERE name=? AND pagetype='leaf' ORDER BY pageno", table);
      ASSERT_TRUE(rows) << rows.error().message;
      std::vector<std::int64_t> leaves;
      while (true) {
        auto more = rows->next();
        ASSERT_TRUE(more);
        if (!*more) break;
        leaves.push_back(rows->int64(0));
      }
      ASSERT_GT(leaves.size(), 4u) << table;
      page = leaves[leaves.size() / 2];
      rows->close();
      auto size = db->query("PRAGMA page_size");
      ASSERT_TRUE(size && *size->next());
      pageSize = size->int64(0);
    }
    const int fd = ::open(path().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string garbage(static_cast<std::size_t>(pageSize), '\xA5');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (page - 1) * pageSize),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
};

// The manager core opens the catalog beside the connector: only the connector settles which
// file is live. The other opener finds an empty or missing live file as it is, says so, and
// leaves it to the owner, which puts the good catalog back.
TEST_F(LiveFileTest, OnlyTheOwnerSettlesTheLiveFile) {
  twoCatalogs();
  const std::string lastGood = bytesOf(path() + ".last-good");
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "no live file" : "an empty live file");
    if (missing) {
      fs::remove(path());
    } else {
      std::ofstream(path(), std::ios::trunc).flush();
    }
    for (const OpenerRole role : {OpenerRole::writer, OpenerRole::reader}) {
      auto other = OpenCatalog(path(), {.clock = &clock_, .role = role, .sharedMap = false});
      EXPECT_FALSE(other);
      EXPECT_EQ(fs::exists(path()), !missing);
      if (!missing) {
        EXPECT_EQ(fs::file_size(path()), 0u);
      }
      EXPECT_EQ(bytesOf(path() + ".last-good"), lastGood);
      EXPECT_TRUE(copies().empty());
    }
  }
  open();
  EXPECT_TRUE(lookup("100").Found);
  EXPECT_FALSE(lookup("200").Found);
  // Once the owner has settled it, the others open it as it is, and cannot swap it.
  auto reader = OpenCatalog(path(), {.clock = &clock_, .role = OpenerRole::reader});
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_TRUE(found(**reader, "100"));
  EXPECT_FALSE((*reader)->BeginSnapshot());
  EXPECT_FALSE((*reader)->SavePriceTypeSlots(clock::Deadline(clock_, std::chrono::seconds(10)),
                                             {.price_type_1_id = "retail"}));
  auto writer = OpenCatalog(path(), {.clock = &clock_, .role = OpenerRole::writer});
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_TRUE((*writer)->SavePriceTypeSlots(clock::Deadline(clock_, std::chrono::seconds(10)),
                                            {.price_type_1_id = "retail"}));
}

// The owner and another opener start at once over an empty live file beside a good
// P.last-good, time after time: the good catalog always ends up live.
TEST_F(LiveFileTest, AnotherOpenerRacingTheOwnerNeverSetsTheGoodCatalogAside) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    file_ = fmt::format("run{}/catalog.db", run);
    store_.reset();
    open();
    twoCatalogs();
    std::ofstream(path(), std::ios::trunc).flush();
    std::atomic<bool> settled{false};
    std::thread other([&] {
      while (!settled) {
        auto opened =
            OpenCatalog(path(), {.clock = &clock_, .role = OpenerRole::writer, .sharedMap = false});
        if (opened) (void)(*opened)->PriceTypes(clock::Deadline(clock_, std::chrono::seconds(10)));
      }
    });
    open({.retryOpen = true});
    settled = true;
    other.join();
    ASSERT_TRUE(testsupport::eventually([&] { return store().Status().Ready; }));
    EXPECT_TRUE(lookup("100").Found);
    EXPECT_EQ(copies().size(), 1u);
  }
}

// A crash left the live file with its log; the file was then moved away. The log is set aside
// with nothing to read it into: the catalog put back is the one P.last-good held, whole.
TEST_F(LiveFileTest, ALogWithoutItsFileIsNeverReadIntoTheCatalogPutBack) {
  twoCatalogs();
  {
    // Writes that stay in the log: the connection is left open while the files are taken, as
    // a crash leaves them.
    auto db = sqlite::Database::open(path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint=0"));
    ASSERT_TRUE(db->exec("DELETE FROM barcodes"));
    ASSERT_TRUE(db->exec("INSERT INTO catalog_meta(key,value) VALUES('crashed','1')"));
    fs::copy_file(path() + "-wal", path() + ".crash-wal");
    fs::copy_file(path() + "-shm", path() + ".crash-shm");
  }
  fs::remove(path());
  fs::rename(path() + ".crash-wal", path() + "-wal");
  fs::rename(path() + ".crash-shm", path() + "-shm");

  std::vector<std::string> lines;
  log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  open();
  EXPECT_TRUE(lookup("100").Found);
  EXPECT_EQ(rows("PRAGMA quick_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(rows("SELECT value FROM catalog_meta WHERE key='crashed'"), std::vector<std::string>{});
  const std::vector<std::string> kept = copies();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept[0].ends_with("-shm") && kept[1].ends_with("-wal")) << kept[0] << " " << kept[1];
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("catalog_open stale_log"), std::string::npos) << lines[0];
}

// Another program's database under the catalog's names: as the live file beside a good
// P.last-good it gives way and is kept untouched; alone it is refused untouched; as P.last-good
// it is never put back. Nor is the empty catalog of a first start that no full ever filled.
TEST_F(LiveFileTest, OnlyACatalogIsTakenForACatalog) {
  const auto makeForeign = [](const std::string& file) {
    fs::remove(file);
    auto db = sqlite::Database::open(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE manager_meta(key TEXT PRIMARY KEY, value TEXT)"));
    ASSERT_TRUE(db->exec("INSERT INTO manager_meta VALUES('owner','manager')"));
  };
  const auto tablesOf = [](const std::string& file) {
    return testing::rowsOf(file, "SELECT name FROM sqlite_master WHERE type='table'");
  };

  // As the live file beside a good P.last-good.
  file_ = "beside/catalog.db";
  open();
  twoCatalogs();
  makeForeign(path());
  open();
  EXPECT_TRUE(lookup("100").Found);
  // With the companions the second look left beside it.
  ASSERT_EQ(copiedFiles().size(), 1u);
  const std::string copy = (fs::path(path()).parent_path() / copiedFiles()[0]).string();
  EXPECT_EQ(tablesOf(copy), std::vector<std::string>{"manager_meta"});

  // Alone.
  file_ = "alone/catalog.db";
  fs::create_directories(fs::path(path()).parent_path());
  makeForeign(path());
  auto alone = OpenCatalog(path(), {.clock = &clock_});
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().is(ErrorKind::damaged)) << alone.error().message;
  EXPECT_EQ(tablesOf(path()), std::vector<std::string>{"manager_meta"});
  for (const OpenerRole role : {OpenerRole::writer, OpenerRole::reader}) {
    EXPECT_FALSE(OpenCatalog(path(), {.clock = &clock_, .role = role, .sharedMap = false}));
  }
  EXPECT_EQ(tablesOf(path()), std::vector<std::string>{"manager_meta"});

  // As P.last-good with no live file, and the first start's empty catalog as P.last-good
  // beside a damaged live file.
  for (const bool foreign : {true, false}) {
    SCOPED_TRACE(foreign ? "foreign P.last-good" : "empty P.last-good");
    file_ = foreign ? "foreign/catalog.db" : "empty/catalog.db";
    open();
    store_.reset();
    fs::rename(path(), path() + ".last-good");
    if (foreign) {
      makeForeign(path() + ".last-good");
    } else {
      std::ofstream(path(), std::ios::trunc) << "damaged beyond reading, whatever it was";
    }
    const std::string lastGood = bytesOf(path() + ".last-good");
    const std::string live = bytesOf(path());
    auto opened = OpenCatalog(path(), {.clock = &clock_});
    EXPECT_EQ(bytesOf(path() + ".last-good"), lastGood);
    EXPECT_TRUE(copies().empty());
    if (foreign) {
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(tablesOf(path() + ".last-good"), std::vector<std::string>{"manager_meta"});
      EXPECT_FALSE((*opened)->Status().Ready);
    } else {
      EXPECT_FALSE(opened);
      EXPECT_EQ(bytesOf(path()), live);
    }
  }
}

// A page deep in the barcodes or the prices cannot be read: the file opens and serves most
// barcodes. The owner finds the damage (in use, or by its check after the open), says so, and
// gives the file way to P.last-good as an open would; without one, the status keeps saying so.
TEST_F(LiveFileTest, DamageFoundInUseGivesWayToTheLastGoodCatalog) {
  int run = 0;
  for (const std::string_view table : {"barcodes", "variant_prices"}) {
    for (const bool lastGood : {true, false}) {
      SCOPED_TRACE(::testing::Message() << table << (lastGood ? " beside P.last-good" : " alone"));
      file_ = fmt::format("run{}/catalog.db", run++);
      store_.reset();
      open();
      twoCatalogs(true);
      if (!lastGood) fs::remove(path() + ".last-good");
      damagePageOf(table);
      open({.retryOpen = true});
      // Lookups of every barcode, as terminals would scan them.
      for (int i = 0; i < kProducts; i += 7) (void)store().Lookup(fmt::format("2{:07}", i));
      if (lastGood) {
        ASSERT_TRUE(testsupport::eventually([&] { return found(store(), "10000001"); }));
        EXPECT_EQ(rows("PRAGMA quick_check"), std::vector<std::string>{"ok"});
        EXPECT_TRUE(store().Status().LastError.starts_with(
            "catalog put back from revision 100 to revision 50, a full catalog is needed: "))
            << store().Status().LastError;
        EXPECT_EQ(copiedFiles().size(), 1u);
        // No delta lands on the older catalog until a full has made it whole again.
        auto refused = store().ApplyChanges({item("delta", {"500"}, "5.00", 60)}, 60);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(ErrorKind::conflict));
        loadSnapshot(products("newer", '3'), 120);
        EXPECT_EQ(store().Status().LastError, "");
        auto applied = store().ApplyChanges({item("delta", {"500"}, "5.00", 130)}, 130);
        EXPECT_TRUE(applied) << applied.error().message;
      } else {
        ASSERT_TRUE(testsupport::eventually(
            [&] { return store().Status().LastError.starts_with("catalog file is damaged: "); }));
        EXPECT_TRUE(store().Status().Ready);
        EXPECT_TRUE(copies().empty());
      }
    }
  }
}

// One read of the live file fails once (EIO, or no bytes, which the library takes for a damaged
// page), at a start and in use, beside a newer catalog and an older P.last-good: only that open
// attempt or lookup fails. Nothing is set aside or marked damaged, and the newer catalog serves.
TEST_F(LiveFileTest, OneFailedReadNeverPutsTheOlderCatalogBack) {
  int run = 0;
  for (const testing::ReadFault fault : {testing::ReadFault::ioError, testing::ReadFault::noBytes}) {
    SCOPED_TRACE(fault == testing::ReadFault::ioError ? "EIO" : "no bytes");
    file_ = fmt::format("run{}/catalog.db", run++);
    store_.reset();
    open();
    twoCatalogs(true);
    testing::ReadFaults& faults = testing::ReadFaults::watch(path());
    if (!faults.installed()) GTEST_SKIP() << "the SQLite library takes no file system of ours";

    faults.arm(fault);
    open({.sharedMap = false});
    ASSERT_NE(store_, nullptr);
    EXPECT_TRUE(faults.failed());
    EXPECT_TRUE(found(store(), "20000001"));
    EXPECT_EQ(store().Status().LastError, "");

    // Lookups of barcodes no lookup has read yet, as terminals would scan them.
    faults.arm(fault);
    bool lookupFailed = false;
    for (int i = 3; i < kProducts && !faults.failed(); i += 7) {
      lookupFailed |= !store().Lookup(fmt::format("2{:07}", i)).has_value();
    }
    ASSERT_TRUE(faults.failed());
    EXPECT_TRUE(lookupFailed);
    EXPECT_EQ(store().Status().LastError, "");
    for (int i = 3; i < kProducts; i += 7) {
      ASSERT_TRUE(found(store(), fmt::format("2{:07}", i))) << i;
    }
    // Closing waits for the second look.
    store_.reset();
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(fs::exists(path() + ".last-good"));
    open({.sharedMap = false});
    EXPECT_TRUE(found(store(), "20000001"));
    EXPECT_EQ(store().Status().CurrentRevision, 100);
    EXPECT_EQ(store().Status().LastError, "");
  }
}

// Another program (as the manager core saving its price slots) opens the catalog as a writer
// just before a full's swap and writes once the swap would have put the new file in place and
// opened it: the swap waits for it to close, so its write lands in the file it opened and never
// in the log of the new file. The new catalog stays whole, also after a restart.
TEST_F(LiveFileTest, AnotherProgramsWriteNeverLandsInAFileItDidNotOpen) {
  loadSnapshot(products("old", '1'), 50);
  std::mutex mu;
  std::condition_variable changed;
  bool writerWaitedFor = false;
  bool swapped = false;
  store_.reset();
  open({.swapFault = [&](SwapStep step) -> Result<void> {
          if (step == SwapStep::awaitWriters) {
            std::lock_guard lock(mu);
            writerWaitedFor = true;
          }
          changed.notify_all();
          return {};
        },
        .sharedMap = false});
  auto snapshot = store().BeginSnapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE((*snapshot)->ApplyPage(products("new", '2')));
  ASSERT_TRUE((*snapshot)->Finalize("key", "onec", "retail", 100, 100, "full-time"));

  auto child = platform::ChildProcess::start(
      {.program = SCANLUME_CATALOG_WRITER_CHILD,
       .workingFolder = fs::path(path()).parent_path(),
       .environment = platform::withVariable(platform::processEnvironment(),
                                             "SCANLUME_TEST_CATALOG", path())});
  ASSERT_TRUE(child) << child.error().message;
  std::string output;
  std::array<char, 256> buffer{};
  while (output.find("opened\n") == std::string::npos) {
    auto got = (*child)->readOutput(buffer);
    ASSERT_TRUE(got && *got > 0) << output;
    output.append(buffer.data(), *got);
  }
  Result<void> activated;
  std::thread swap([&] {
    activated = store().ActivateSnapshot(snapshot->get());
    std::lock_guard lock(mu);
    swapped = true;
    changed.notify_all();
  });
  bool swappedFirst = false;
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return writerWaitedFor || swapped; });
    swappedFirst = swapped;
  }
  // A delta on the new file, before the writer's write where the swap did not wait for it.
  auto delta = [&] {
    auto applied = store().ApplyChanges({item("delta", {"500"}, "5.00", 110)}, 110);
    EXPECT_TRUE(applied) << applied.error().message;
  };
  if (swappedFirst) delta();
  std::ofstream(path() + ".go").flush();
  while (true) {
    auto got = (*child)->readOutput(buffer);
    if (!got || *got == 0) break;
    output.append(buffer.data(), *got);
  }
  const platform::ExitStatus ended = (*child)->wait();
  swap.join();
  if (!swappedFirst) delta();
  EXPECT_EQ(ended.code, std::optional<int>(0)) << output;
  EXPECT_NE(output.find("written"), std::string::npos) << output;
  EXPECT_TRUE(writerWaitedFor);
  ASSERT_TRUE(activated) << activated.error().message;
  EXPECT_EQ(rows("PRAGMA quick_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(found(store(), "20000001"));
  EXPECT_TRUE(found(store(), "500"));
  store_.reset();
  open();
  EXPECT_EQ(rows("PRAGMA quick_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(found(store(), "20000001"));
  EXPECT_TRUE(found(store(), "500"));
  EXPECT_EQ(store().Status().CurrentRevision, 110);
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(store().Status().LastError, "");
}

// A catalog found damaged after a full and ten deltas gives way to the full before:
// the status says so (from which revision to which, and why), the next delta is refused rather
// than making the older catalog look current, and so it stays across a restart, the damaged
// copy kept, until a full lands.
TEST_F(LiveFileTest, ACatalogPutBackOwesAFullUntilOneLands) {
  loadSnapshot(products("old", '1'), 1000);
  loadSnapshot(products("new", '2'), 2000);
  auto delta = [&](int revision) {
    return store().ApplyChanges(
        {item(fmt::format("d{}", revision), {std::to_string(revision)}, "5.00", revision)},
        revision);
  };
  for (int revision = 2001; revision <= 2010; ++revision) ASSERT_TRUE(delta(revision));
  store_.reset();
  damagePageOf("barcodes");
  const std::string note =
      "catalog put back from revision 2010 to revision 1000, a full catalog is needed: ";
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "at the start that put it back");
    open();
    // The check after the open finds the damage.
    ASSERT_TRUE(testsupport::eventually([&] { return found(store(), "10000001"); }));
    EXPECT_TRUE(store().Status().Ready);
    EXPECT_TRUE(store().Status().LastError.starts_with(note)) << store().Status().LastError;
    EXPECT_TRUE(store().FullOwed());
    auto refused = delta(2011);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(note)) << refused.error().message;
    EXPECT_EQ(store().Status().CurrentRevision, 1000);
    EXPECT_EQ(copiedFiles().size(), 1u);
    store_.reset();
  }
  open();
  loadSnapshot(products("newer", '3'), 2011);
  EXPECT_FALSE(store().FullOwed());
  EXPECT_EQ(store().Status().LastError, "");
  ASSERT_TRUE(delta(2012));
  EXPECT_EQ(store().Status().CurrentRevision, 2012);
}

// Two settles in one second (the clock does not move here) keep two copies, neither over the
// other.
TEST_F(LiveFileTest, DamagedCopiesMadeInOneSecondKeepEachOther) {
  std::vector<std::string> bytes;
  for (int i = 0; i < 2; ++i) {
    store_.reset();
    open();
    twoCatalogs();
    bytes.push_back(fmt::format("damaged, time {}", i));
    std::ofstream(path(), std::ios::trunc) << bytes.back();
    open();
    EXPECT_TRUE(lookup("100").Found);
  }
  const std::vector<std::string> kept = copies();
  ASSERT_EQ(kept.size(), 2u);
  const fs::path folder = fs::path(path()).parent_path();
  EXPECT_EQ(bytesOf((folder / kept[0]).string()), bytes[0]);
  EXPECT_EQ(bytesOf((folder / kept[1]).string()), bytes[1]);
}

// On a disk with room for two catalogs and a half, the copy of a damaged live file would leave
// the next full no room for its file: the copy goes (and says so) once that full is begun, and
// the full lands.
TEST_F(LiveFileTest, DamagedCopiesLeaveTheNextFullItsRoom) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  twoCatalogs(true);
  const std::uintmax_t size = std::max(fs::file_size(path()), fs::file_size(path() + ".last-good"));
  const std::string built = path();
  auto failed = testsupport::onSmallDisk(size * 5 / 2 + (256 << 10), [&](const fs::path& disk) {
    const std::string live = (disk / "catalog.db").string();
    fs::copy_file(built + ".last-good", live + ".last-good");
    // Damaged beyond reading, as large as it was.
    std::ofstream(live, std::ios::trunc) << std::string(static_cast<std::size_t>(size), 'x');
    std::vector<std::string> lines;
    log::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
    auto store = OpenCatalog(live, {.clock = &clock_});
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_TRUE(found(**store, "10000001"));
    auto dropped = [&] {
      return std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("catalog_open dropped_damaged_copy") != std::string::npos;
      });
    };
    // The copy holds what the source owes until a full is begun.
    EXPECT_FALSE(dropped());
    auto snapshot = (*store)->BeginSnapshot();
    EXPECT_TRUE(dropped());
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    auto applied = (*snapshot)->ApplyPage(products("newer", '3'));
    ASSERT_TRUE(applied) << applied.error().message;
    auto finalized = (*snapshot)->Finalize("key", "onec", "retail", 200, 200, "full-time");
    ASSERT_TRUE(finalized) << finalized.error().message;
    auto activated = (*store)->ActivateSnapshot(snapshot->get());
    ASSERT_TRUE(activated) << activated.error().message;
    EXPECT_TRUE(found(**store, "30000001"));
  });
  EXPECT_FALSE(failed) << *failed;
}

}  // namespace
}  // namespace scanlume::catalogdb
