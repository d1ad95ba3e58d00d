/*
 * Checks FileWatch against real files in a temporary folder: its generation must move after a
 * change of the watched file and stay put otherwise. The tests take a first generation, which
 * starts the kernel's watch, then make a change and compare the next generation with the last.
 * Single watches come first, with a folder that is moved away or made late, then several watches
 * on one Watcher, then threads that ask at the same time.
 */
#include "internal/files/file_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "internal/files/files.h"

namespace scanlume::files {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder with data/config.json in it. The data folder sits one level down
// so that a test can rename it or write a file beside it.
class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the pattern has to be a modifiable string.
    std::string pattern = (fs::temp_directory_path() / "file_watch_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "data");
    watched_ = dir_ / "data" / "config.json";
    std::ofstream(watched_) << "{}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Case {
    const char* change;
    std::function<void()> make;
    bool moves;
  };
  // Makes each change in turn and looks twice after it: the first look moves the generation
  // when the case says so, the second never does.
  static void expectMoves(FileWatch& watch, std::initializer_list<Case> cases) {
    // Changes made before this first call are not reported, as the folder is not watched until
    // then.
    auto last = watch.generation();
    ASSERT_TRUE(last);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.change);
      c.make();
      const auto now = watch.generation();
      ASSERT_TRUE(now);
      // Only inequality is checked, since one change can bring several notifications: an append in
      // place gives a modify and a close-after-write, and each adds one.
      EXPECT_EQ(*now != *last, c.moves);
      EXPECT_EQ(watch.generation(), now);
      last = now;
    }
  }

  fs::path dir_;
  fs::path watched_;
};

TEST_F(FileWatchTest, MovesForEveryChangeOfTheFileAndNoOther) {
  FileWatch watch(watched_);
  const fs::path other = dir_ / "data" / "devices.json";
  // The cases run in order on the same files and build on each other: the second file is written
  // before it is renamed, and the watched file is renamed away before it is created again.
  expectMoves(
      watch,
      {
          {"nothing", [] {}, false},
          {"replaced through a rename",
           [&] { ASSERT_TRUE(writeFileAtomic(watched_, R"({"a":1})", 0644)); }, true},
          {"written in place", [&] { std::ofstream(watched_, std::ios::app) << " "; }, true},
          {"times changed",
           [&] { fs::last_write_time(watched_, fs::file_time_type::clock::now()); }, true},
          {"another file of the folder written", [&] { std::ofstream(other) << "[]"; }, false},
          {"another file renamed", [&] { fs::rename(other, dir_ / "data" / "x.json"); }, false},
          {"renamed away", [&] { fs::rename(watched_, dir_ / "data" / "aside.json"); }, true},
          {"created again", [&] { std::ofstream(watched_) << "{}"; }, true},
          {"removed", [&] { fs::remove(watched_); }, true},
      });
}

TEST_F(FileWatchTest, AFolderWatchMovesForEveryEntry) {
  // Appending an empty component leaves a trailing separator, so the watch's name is empty and
  // entries of the folder match it whatever they are called.
  FileWatch watch(dir_ / "data" / "");
  const fs::path other = dir_ / "data" / "devices.json";
  expectMoves(watch, {
                         {"nothing", [] {}, false},
                         {"a file made", [&] { std::ofstream(other) << "[]"; }, true},
                         {"a file replaced",
                          [&] { ASSERT_TRUE(writeFileAtomic(watched_, "{}", 0644)); }, true},
                         {"a file removed", [&] { fs::remove(other); }, true},
                         {"a file outside the folder made",
                          [&] { std::ofstream(dir_ / "outside") << "x"; }, false},
                     });
}

TEST_F(FileWatchTest, AFolderMovedAwayMovesItOnEveryLook) {
  FileWatch watch(watched_);
  const auto before = watch.generation();
  ASSERT_TRUE(before);
  // The kernel's watch follows the folder itself, not its path. The move marks the watch lost for
  // good, so the new folder made at the old path does not revive it, and each later call adds one
  // to the generation.
  fs::rename(dir_ / "data", dir_ / "old");
  fs::create_directory(dir_ / "data");
  const auto first = watch.generation();
  ASSERT_TRUE(first);
  EXPECT_NE(*first, *before);
  EXPECT_NE(watch.generation(), first);
}

TEST_F(FileWatchTest, AFolderMadeLaterIsWatchedFromThen) {
  const fs::path later = dir_ / "later" / "devices.json";
  FileWatch watch(later);
  // A missing folder is not remembered as unwatchable, so the call after it is made tries again
  // and succeeds. The file itself need not exist by then.
  EXPECT_EQ(watch.generation(), std::nullopt);
  fs::create_directory(dir_ / "later");
  const auto first = watch.generation();
  ASSERT_TRUE(first);
  EXPECT_EQ(watch.generation(), first);
  std::ofstream(later) << "[]";
  EXPECT_NE(watch.generation(), first);
}

// The checks of one request share one look at the notifications of every folder: each file's
// change is seen by the next request, whichever of its checks looked, and moves no other file.
TEST_F(FileWatchTest, WatchesSharingNotificationsEachSeeTheirOwnChanges) {
  fs::create_directory(dir_ / "data" / "DataHub");
  const fs::path devices = dir_ / "data" / "devices.json";
  const fs::path log = dir_ / "data" / "DataHub" / "manager.db-wal";
  // Declared before its watches so that it is destroyed after them: their destructors still take
  // themselves off its list.
  Watcher changes;
  // In the order a price lookup checks them.
  FileWatch devicesWatch(devices, &changes);
  // Shares its folder with the devices watch, so both hold the same kernel descriptor and only the
  // file name in a notification tells them apart. The log's folder has a descriptor of its own.
  FileWatch configWatch(watched_, &changes);
  FileWatch logWatch(log, &changes);
  const std::vector<FileWatch*> watches = {&devicesWatch, &configWatch, &logWatch};
  auto request = [&] {
    // One instant serves all the checks, so a look begun after it by the first check can answer
    // the others without another look.
    const Since since = now();
    std::vector<std::optional<std::uint64_t>> generations;
    for (FileWatch* watch : watches) generations.push_back(watch->generation(since));
    // Asked again at the same instant, nothing moves.
    for (std::size_t i = 0; i < watches.size(); ++i) {
      EXPECT_EQ(watches[i]->generation(since), generations[i]);
    }
    return generations;
  };
  struct Change {
    const char* file;
    // Index into the list of watches of the one whose generation must move; the other two must
    // stay as they were.
    std::size_t moved;
    std::function<void()> make;
  };
  const Change cases[] = {
      {"devices.json replaced", 0,
       [&] { ASSERT_TRUE(writeFileAtomic(devices, R"({"devices":[]})", 0600)); }},
      {"config.json replaced", 1, [&] { ASSERT_TRUE(writeFileAtomic(watched_, "{}", 0644)); }},
      {"manager.db's log written", 2, [&] { std::ofstream(log, std::ios::app) << "page"; }},
      {"config.json's times changed", 1,
       [&] { fs::last_write_time(watched_, fs::file_time_type::clock::now()); }},
      {"devices.json removed", 0, [&] { fs::remove(devices); }},
      {"manager.db's log removed", 2, [&] { fs::remove(log); }},
  };
  auto last = request();
  for (const auto& generation : last) ASSERT_TRUE(generation);
  // The second round repeats the changes on files that were removed and put back, with the same
  // watches.
  for (int round = 0; round < 2; ++round) {
    for (const Change& change : cases) {
      SCOPED_TRACE(change.file);
      change.make();
      const auto next = request();
      for (std::size_t i = 0; i < watches.size(); ++i) {
        ASSERT_TRUE(next[i]);
        EXPECT_EQ(*next[i] != *last[i], i == change.moved) << "watch " << i;
      }
      last = next;
      // Put back for the next round.
      if (!fs::exists(devices)) std::ofstream(devices) << "{}";
      if (!fs::exists(log)) std::ofstream(log) << "";
      // Putting a file back moves its generation too, so a new baseline is taken before the next
      // change.
      last = request();
    }
  }
}

// Callers that run at once share reads of the notifications: none of them may be answered by a
// read that began before its own call, which could miss a change made just before that call.
// Alone, and with watches in two folders that share notifications: each caller then checks
// every file with one instant, the changed one last, as a request does.
TEST_F(FileWatchTest, CallersAtOnceEachSeeAChangeMadeBeforeTheirCall) {
  fs::create_directory(dir_ / "data" / "DataHub");
  const fs::path log = dir_ / "data" / "DataHub" / "manager.db-wal";
  std::ofstream(log) << "";
  Watcher changes;
  // Has a Watcher of its own, so its notifications are separate from those of the other watch on
  // the same file.
  FileWatch alone(watched_);
  FileWatch config(watched_, &changes);
  FileWatch logWatch(log, &changes);
  struct Setup {
    const char* name;
    std::vector<FileWatch*> watches;
    std::vector<fs::path> files;
  };
  const Setup setups[] = {{"alone", {&alone}, {watched_}},
                          {"shared", {&config, &logWatch}, {watched_, log}}};
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    const std::size_t count = setup.watches.size();
    constexpr int kCallers = 4;
    constexpr int kRounds = 100;
    // The main thread raises the round after each change, and callers raise the count of calls
    // after each set of checks; the two counters keep changes and looks in turn.
    std::atomic<int> round{0};
    std::atomic<int> calls{0};
    std::atomic<int> missed{0};
    std::atomic<int> spurious{0};
    // Declared after the counters its threads use by reference, so the threads are joined before
    // those go away.
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&] {
        std::vector<std::optional<std::uint64_t>> last;
        // Each caller keeps its own last generations, and this baseline counts as its first call.
        for (FileWatch* watch : setup.watches) last.push_back(watch->generation());
        ++calls;
        for (int r = 1; r <= kRounds; ++r) {
          while (round.load() < r) std::this_thread::yield();
          // Picks the same file as the main thread does for this round: with two files, round 1
          // changes the log and round 2 config.json; with one file it is always index 0.
          const std::size_t changed = static_cast<std::size_t>(r) % count;
          // Taken after the new round is seen, and so after the change, which therefore has to
          // show in the checks below.
          const Since since = now();
          for (std::size_t k = 1; k <= count; ++k) {
            // Puts the changed file last: with two files and index 1 changed, the order is 0, then
            // 1. Its answer may then come from a look that an earlier check, or another caller,
            // began.
            const std::size_t i = (changed + k) % count;
            const std::optional<std::uint64_t> next = setup.watches[i]->generation(since);
            // An empty generation counts as missed too, as the folder exists throughout.
            if (i == changed && (!next || next == last[i])) ++missed;
            if (i != changed && next != last[i]) ++spurious;
            last[i] = next;
          }
          ++calls;
        }
      });
    }
    // Round 1 waits for 4 calls, the baselines, and round 2 for 8, so no caller is still checking
    // the previous round when a file changes.
    for (int r = 1; r <= kRounds; ++r) {
      // Every caller's last look is over before the change.
      while (calls.load() < r * kCallers) std::this_thread::yield();
      fs::last_write_time(setup.files[static_cast<std::size_t>(r) % count],
                          fs::file_time_type::clock::now());
      // Published only after the change is made; the other way round, a caller could look too
      // early and count a miss.
      round.store(r);
    }
    // Destroying the threads joins them, so the checks of the last round, which the loop does not
    // wait for, are finished before the counters are read.
    callers.clear();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(spurious.load(), 0);
  }
}

}  // namespace
}  // namespace scanlume::files
