#include "manager/shell/startup/core_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/clock/pause_recording_clock.h"
#include "internal/httpclient/client.h"
#include "internal/version/version.h"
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
  Result<void> startOn(const std::string& address) {
    CoreClient core{DataFolder{dir.path() / "data"}, address, http};
    return startCore(ownFolder, core, address, clock);
  }

  testsupport::TempDir dir;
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

}  // namespace
}  // namespace scanlume::manager
