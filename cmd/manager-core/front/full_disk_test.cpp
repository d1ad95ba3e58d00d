// The core started on a full disk: its DataHub does not open, and opens once space is freed,
// with its backup task, without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "cmd/manager-core/front/core.h"
#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/manual_clock.h"
#include "testing/support/eventually.h"
#include "testing/support/small_disk.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool anyIn(const fs::path& folder) {
  std::error_code error;
  return fs::directory_iterator(folder, error) != fs::directory_iterator();
}

TEST(CoreFullDiskTest, TheDataHubAndItsBackupsStartOnceTheDiskHasRoomAgain) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  auto failed = testsupport::onSmallDisk(8 << 20, [](const fs::path& disk) {
    const fs::path dataDir = disk / "data";
    fs::create_directories(dataDir);
    ASSERT_TRUE(testsupport::fillDisk(disk / "ballast"));
    clock::ManualClock clock;
    Core core({.dataDir = dataDir,
               .connectorURL = testing::closedURL(),
               .relayURL = testing::closedURL(),
               .clock = &clock,
               .restartConnector = [] {}});
    core.start();
    ASSERT_EQ(core.dataHub(), nullptr);

    // Not before 5 s have passed since the start's attempt.
    clock.advance(4s);
    fs::remove(disk / "ballast");
    EXPECT_EQ(core.dataHub(), nullptr);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          clock.advance(1s);
          return core.dataHub() != nullptr;
        },
        testsupport::kPatience, std::chrono::milliseconds(50)));

    // The backup task runs as after a start with the DataHub open: its first pass, two minutes
    // on, makes the hourly backup that is due.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          clock.advance(30s);
          return anyIn(dataDir / "recovery" / "hourly");
        },
        testsupport::kPatience, std::chrono::milliseconds(50)));
  });
  EXPECT_FALSE(failed) << *failed;
}

}  // namespace
}  // namespace scanlume::managercore
