#include "manager/shell/startup/core_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/pause_recording_clock.h"
#include "internal/httpclient/client.h"
#include "internal/platform/service_presence.h"
#include "internal/version/version.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;

// The manager core's start when none answers, in a program folder of the test's own: each way
// it fails says why (the manager logs it and runs on). The pauses between the status probes
// pass at once.
class CoreStartTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(ownFolder); }

  // A core program that leaves a mark when it runs and ends without ever answering.
  void placeSilentCore() {
    std::ofstream(program) << "#!/bin/sh\ntouch '" << started.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  Result<void> startOn(const std::string& address, std::stop_token stop = {}) {
    CoreClient core{DataFolder{data}, address, http};
    return startCore(ownFolder, core, address, clock, stop);
  }
  // The service's supervisor runs on the data folder, as long as the mark is kept.
  platform::ServiceRunningMark serviceRuns() {
    fs::create_directories(data);
    auto mark = platform::ServiceRunningMark::tryTake(data);
    EXPECT_TRUE(mark && *mark);
    return std::move(**mark);
  }

  testsupport::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path ownFolder = dir.path() / "program";
  fs::path program = ownFolder / kCoreProgramName;
  fs::path started = dir.path() / "core-started";
  httpclient::Client http;
  clock::PauseRecordingClock clock{clock::systemClock().now()};
  std::string freeAddress = "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
};

TEST_F(CoreStartTest, AForeignListenerOnTheCorePortStartsNothing) {
  placeSilentCore();
  testsupport::TakenPort foreign;
  const auto held = startOn("127.0.0.1:" + std::to_string(foreign.port()));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message,
            "порт " + std::to_string(foreign.port()) + " занят другим процессом");
  EXPECT_FALSE(fs::exists(started));
}

TEST_F(CoreStartTest, AMissingCoreProgramIsNamed) {
  const auto missing = startOn(freeAddress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "не найден " + program.string());
}

TEST_F(CoreStartTest, ACoreThatNeverAnswersIsGivenUpOn) {
  placeSilentCore();
  const auto silent = startOn(freeAddress);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "рабочее ядро Corvel Manager v" + std::string(kVersion) +
                                        " не ответило на /api/status");
  EXPECT_EQ(clock.pauses().size(), 60u);
}

// While the service runs its core is waited for, never started here. A core that answers with an
// error (over settings it cannot read) is up all the same: the wait ends at its first answer,
// with the core's own reason, and the page comes up to show it.
TEST_F(CoreStartTest, WhileTheServiceRunsACoreThatAnswersWithAnErrorEndsTheWait) {
  placeSilentCore();
  const platform::ServiceRunningMark mark = serviceRuns();
  fakemanagercore::FakeCore refusing(data);
  const std::string reason = "не удалось прочитать настройки напрямую (json: syntax error)";
  refusing.setReply("/api/status", 500, json::Value::object({{"ok", false}, {"error", reason}}));
  const auto answered = startOn(refusing.address());
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().message, reason);
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_FALSE(fs::exists(started));
}

// Asked to end (the window closed: TERM, Ctrl-C) while it waits for the service's core or would
// start its own: it starts nothing and ends its wait at once.
TEST_F(CoreStartTest, AStopEndsItsWaitsAtOnce) {
  placeSilentCore();
  std::stop_source stop;
  stop.request_stop();
  for (const bool service : {true, false}) {
    SCOPED_TRACE(service);
    std::optional<platform::ServiceRunningMark> mark;
    if (service) mark.emplace(serviceRuns());
    const auto ended = startOn(freeAddress, stop.get_token());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(ErrorKind::aborted)) << ended.error().message;
  }
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_FALSE(fs::exists(started));
}

}  // namespace
}  // namespace scanlume::manager
