// The supervision loop with real child processes: small stand-ins named after the three
// programs, on a clock the tests move.

#include "cmd/service/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/service/test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/platform/service_presence.h"
#include "testing/support/eventually.h"

namespace scanlume::service {
namespace {

namespace fs = std::filesystem;
using testing::processGone;
using testing::serviceLogTexts;
using testsupport::eventually;

const std::string kRestartLine = "runtime child exited; restart in 2 seconds";

struct Start {
  std::string name;
  pid_t pid;
};

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() {
    fs::create_directories(serviceFolder());
    for (const std::string& name : childProgramNames()) {
      fs::create_symlink(SCANLUME_TEST_CHILD_BIN, serviceFolder() / name);
    }
  }
  ~SupervisorTest() override {
    if (!supervisor_) return;
    supervisor_->requestStop();
    // A loop in its pause sees the stop only when the pause is over.
    EXPECT_TRUE(eventually([&] {
      clock_.advance(kRestartPause);
      return returned_.load();
    }));
    loop_.join();
  }

  fs::path serviceFolder() const { return scratch_.path() / "bin"; }
  fs::path dataFolder() const { return scratch_.path() / "data"; }

  void plan(const std::string& name, const std::string& text) {
    std::ofstream(serviceFolder() / (name + ".plan")) << text;
  }

  void start(platform::Environment environment = {"PATH=/usr/bin:/bin"}) {
    supervisor_ = std::make_unique<Supervisor>(SupervisorOptions{
        .serviceFolder = serviceFolder(),
        .dataFolder = dataFolder(),
        .environment = std::move(environment),
        .clock = &clock_,
    });
    loop_ = std::thread([this] {
      supervisor_->runChildren();
      returned_ = true;
    });
  }

  // The children started so far, in order, from their own records.
  std::vector<Start> starts() const {
    std::vector<Start> found;
    for (const std::string& line : testing::fileLines(dataFolder() / "children")) {
      std::istringstream fields(line);
      Start start;
      if (fields >> start.name >> start.pid) found.push_back(start);
    }
    return found;
  }
  bool waitForStarts(size_t count) {
    return eventually([&] { return starts().size() >= count; });
  }
  // The names of the children recorded from `from` on, in the order the supervisor started
  // them: process ids are handed out in order, while the children's own records race. The ids
  // wrap at the system's largest id, so one cycle's ids (given out within moments) that lie
  // further apart than half that range straddle the wrap.
  static std::vector<std::string> names(std::vector<Start> starts, size_t from = 0) {
    starts.erase(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(from));
    const long pidMax = std::stol(testing::fileLines("/proc/sys/kernel/pid_max").at(0));
    const auto [low, high] = std::ranges::minmax(starts, {}, &Start::pid);
    const bool wrapped = high.pid - low.pid > pidMax / 2;
    std::ranges::sort(starts, {}, [&](const Start& s) {
      return wrapped && s.pid < pidMax / 2 ? s.pid + pidMax : static_cast<long>(s.pid);
    });
    std::vector<std::string> found;
    for (const Start& start : starts) found.push_back(start.name);
    return found;
  }
  // Whether every child recorded so far has ended.
  bool allGone() const {
    for (const Start& start : starts()) {
      if (!processGone(start.pid)) return false;
    }
    return true;
  }

  testing::ScratchFolder scratch_;
  clock::ManualClock clock_;
  std::unique_ptr<Supervisor> supervisor_;
  std::thread loop_;
  std::atomic<bool> returned_{false};
};

// While it runs, the supervisor holds the mark that tells the desktop manager the service runs;
// a holder it finds there (a look, another supervisor) it waits out before it starts anything,
// saying once, however long it tries, that another supervisor holds it.
TEST_F(SupervisorTest, HoldsTheServiceMarkWhileItRunsAfterWaitingOutAnotherHolder) {
  fs::create_directories(dataFolder());
  auto other = platform::ServiceRunningMark::tryTake(dataFolder());
  ASSERT_TRUE(other && other->has_value());
  start();
  ASSERT_TRUE(clock_.waitForSleepers(1));
  for (int retry = 0; retry < 3; ++retry) {
    clock_.advance(kMarkRetry);
    ASSERT_TRUE(clock_.waitForSleepers(1));
  }
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(std::ranges::count_if(serviceLogTexts(dataFolder()),
                                  [](const std::string& line) {
                                    return line.starts_with("another scanlume-service runs");
                                  }),
            1);
  other->reset();
  clock_.advance(kMarkRetry);
  ASSERT_TRUE(waitForStarts(3));
  EXPECT_TRUE(platform::serviceRunning(dataFolder()));

  supervisor_->requestStop();
  ASSERT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_FALSE(platform::serviceRunning(dataFolder()));
}

TEST_F(SupervisorTest, StartsTheThreeInOrderWithTheDataFolderAndCopiesTheirOutput) {
  // An inherited value of the variable, in any letter case, does not reach the children.
  start({"PATH=/usr/bin:/bin", "scanlume_connector_data=/elsewhere",
         "SCANLUME_CONNECTOR_DATA=/other"});
  ASSERT_TRUE(waitForStarts(3));
  EXPECT_EQ(names(starts()), childProgramNames());
  for (const std::string& name : childProgramNames()) {
    const fs::path log = dataFolder() / (name + ".log");
    ASSERT_TRUE(eventually([&] { return testing::fileLines(log).size() >= 2; })) << name;
    EXPECT_EQ(
        testing::fileLines(log),
        (std::vector<std::string>{name + " data=[" + dataFolder().string() + "] entries=1 cwd=[" +
                                      serviceFolder().string() + "] stdin=eof",
                                  name + " on stderr"}));
  }
  EXPECT_EQ(serviceLogTexts(dataFolder()), std::vector<std::string>{});
}

TEST_F(SupervisorTest, OneChildEndsAndAllThreeStartAgainInOrderAfterThePause) {
  plan("scanlume-vnc-relay", "exit 3 after 3");
  start();
  ASSERT_TRUE(clock_.waitForSleepers(1));
  ASSERT_EQ(starts().size(), 3u);
  EXPECT_TRUE(eventually([&] { return allGone(); }));
  // The cause is in the supervisor's own log, not only in the child's.
  EXPECT_EQ(serviceLogTexts(dataFolder()),
            (std::vector<std::string>{kRestartLine, "child scanlume-vnc-relay ended: exit code 3",
                                      "child scanlume-vnc-relay | scanlume-vnc-relay data=[" +
                                          dataFolder().string() + "] entries=1 cwd=[" +
                                          serviceFolder().string() + "] stdin=eof",
                                      "child scanlume-vnc-relay | scanlume-vnc-relay on stderr",
                                      "child scanlume-vnc-relay | scanlume-vnc-relay bye"}));

  fs::remove(serviceFolder() / "scanlume-vnc-relay.plan");
  clock_.advance(kRestartPause - std::chrono::milliseconds(1));
  EXPECT_EQ(starts().size(), 3u);
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitForStarts(6));
  EXPECT_EQ(names(starts(), 3), childProgramNames());
}

struct BrokenProgram {
  const char* what;
  void (*spoil)(const fs::path& program);
  std::string (*line)(const fs::path& program);
};

class BrokenProgramTest : public SupervisorTest,
                          public ::testing::WithParamInterface<BrokenProgram> {};

TEST_P(BrokenProgramTest, EndsTheCycleAtOnceAndIsTriedAgainEveryCycle) {
  const fs::path relay = serviceFolder() / "scanlume-vnc-relay";
  GetParam().spoil(relay);
  start();
  for (size_t cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_TRUE(clock_.waitForSleepers(1));
    // The other two were started and are ended at once, some maybe before they got to run.
    EXPECT_TRUE(eventually([] { return testing::runningChildrenOf(::getpid()).empty(); }));
    const std::vector<std::string> texts = serviceLogTexts(dataFolder());
    ASSERT_EQ(texts.size(), 2 * cycle);
    EXPECT_EQ(texts[2 * cycle - 2], GetParam().line(relay));
    EXPECT_EQ(texts[2 * cycle - 1], kRestartLine);
    clock_.advance(kRestartPause);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, BrokenProgramTest,
    ::testing::Values(BrokenProgram{
                          "Missing", [](const fs::path& program) { fs::remove(program); },
                          [](const fs::path& program) { return "missing " + program.string(); }},
                      BrokenProgram{"NotAProgram",
                                    [](const fs::path& program) {
                                      fs::remove(program);
                                      std::ofstream(program) << "plain text\n";
                                    },
                                    [](const fs::path& program) {
                                      return "start " + program.string() + ": Permission denied";
                                    }}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SupervisorTest, AStopEndsTheChildrenAndTheLoop) {
  start();
  ASSERT_TRUE(waitForStarts(3));
  supervisor_->requestStop();
  EXPECT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_TRUE(eventually([&] { return allGone(); }));
  EXPECT_EQ(starts().size(), 3u);
  EXPECT_EQ(serviceLogTexts(dataFolder()), std::vector<std::string>{});
}

TEST_F(SupervisorTest, AStopDuringThePauseStartsNothingMore) {
  plan("scanlume-manager-core", "exit 0 after 3");
  start();
  ASSERT_TRUE(clock_.waitForSleepers(1));
  supervisor_->requestStop();
  supervisor_->requestStop();      // a second request changes nothing
  EXPECT_FALSE(returned_.load());  // the pause runs its full length
  clock_.advance(kRestartPause);
  EXPECT_TRUE(eventually([&] { return returned_.load(); }));
  EXPECT_EQ(starts().size(), 3u);
}

TEST_F(SupervisorTest, AChildWhoseLogRefusesItsOutputRunsOn) {
  // A folder where the log file should be: every append fails.
  fs::create_directories(dataFolder() / "scanlume-connector.log" / "in-the-way");
  plan("scanlume-connector", "write-until-refused");
  start();
  ASSERT_TRUE(eventually([&] {
    return std::ranges::count(testing::fileLines(dataFolder() / "children"),
                              "scanlume-connector refused") == 1;
  }));
  EXPECT_FALSE(processGone(starts().front().pid));
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_EQ(serviceLogTexts(dataFolder()), std::vector<std::string>{});
}

}  // namespace
}  // namespace scanlume::service
