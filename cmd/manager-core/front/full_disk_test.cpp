// The core started where its DataHub cannot open (a full disk, a folder it cannot use): the
// DataHub opens once the disk allows, with its backup task, without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "cmd/manager-core/front/core.h"
#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/manual_clock.h"
#include "testing/support/eventually.h"
#include "testing/support/small_disk.h"
#include "testing/support/temp_dir.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool anyIn(const fs::path& folder) {
  std::error_code error;
  return fs::directory_iterator(folder, error) != fs::directory_iterator();
}

// The start finds the DataHub refused (`refuse` has made it so), then `allow` lifts that.
void opensOnceTheDiskAllows(const fs::path& dataDir, const std::function<void()>& refuse,
                            const std::function<void()>& allow) {
  fs::create_directories(dataDir);
  ASSERT_NO_FATAL_FAILURE(refuse());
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
  allow();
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
}

TEST(CoreFullDiskTest, TheDataHubAndItsBackupsStartOnceTheDiskHasRoomAgain) {
  if (auto why = testsupport::smallDiskUnavailable()) GTEST_SKIP() << *why;
  auto failed = testsupport::onSmallDisk(8 << 20, [](const fs::path& disk) {
    opensOnceTheDiskAllows(
        disk / "data", [&] { ASSERT_TRUE(testsupport::fillDisk(disk / "ballast")); },
        [&] { fs::remove(disk / "ballast"); });
  });
  EXPECT_FALSE(failed) << *failed;
}

// The same wherever the test runs: a file where the DataHub folder belongs keeps it from
// opening, as a disk that refuses writes would.
TEST(CoreFullDiskTest, TheDataHubAndItsBackupsStartOnceItsFolderCanBeUsed) {
  testsupport::TempDir dir;
  const fs::path hub = dir.path() / "DataHub";
  opensOnceTheDiskAllows(
      dir.path(), [&] { std::ofstream(hub) << "a file where the folder belongs"; },
      [&] { fs::remove(hub); });
}

}  // namespace
}  // namespace scanlume::managercore
