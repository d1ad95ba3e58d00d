#include "internal/clock/copy_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "testing/support/local_time_zone.h"

namespace scanlume::clock {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "catalog.db.corrupt.";
// 00:30 UTC is 02:30 summer time in Berlin; at 01:00 UTC the clocks go back to 02:00.
const SystemTime kFallBackNight = std::chrono::sys_days{std::chrono::year{2026} / 10 / 25};

bool haveBerlin() {
  return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin");
}

TEST(CopyNames, NamesCarryTheLocalAndTheUtcTimeAndNeverRepeat) {
  if (!haveBerlin()) GTEST_SKIP() << "no time zone data";
  const testsupport::LocalTimeZone berlin("Europe/Berlin");
  EXPECT_EQ(copyName(kPrefix, kFallBackNight + 30min),
            "catalog.db.corrupt.20261025_023000.20261025T003000Z");
  EXPECT_EQ(copyName(kPrefix, kFallBackNight + 70min, 3),
            "catalog.db.corrupt.20261025_021000.20261025T011000Z.3");

  // Two copies in one second: the second takes the next number, neither replaces the other.
  std::set<std::string> taken;
  const auto create = [&](const std::string& name) -> Result<bool> {
    return taken.insert(name).second;
  };
  auto first = makeCopy(kPrefix, kFallBackNight + 30min, create);
  auto second = makeCopy(kPrefix, kFallBackNight + 30min, create);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, copyName(kPrefix, kFallBackNight + 30min));
  EXPECT_EQ(*second, copyName(kPrefix, kFallBackNight + 30min, 2));
  EXPECT_FALSE(makeCopy(kPrefix, kFallBackNight,
                        [](const std::string&) -> Result<bool> { return fail("refused"); }));
}

// Across the fall-back the local names of the repeated hour sort before the copy made in the
// hour before it: the copies' UTC times decide which are the newest.
TEST(CopyNames, TheNewestByTheirUtcTimeStayAcrossTheFallBack) {
  if (!haveBerlin()) GTEST_SKIP() << "no time zone data";
  const testsupport::LocalTimeZone berlin("Europe/Berlin");
  const std::string summer = copyName(kPrefix, kFallBackNight + 30min);      // 02:30 CEST
  const std::string winter = copyName(kPrefix, kFallBackNight + 70min);      // 02:10 CET
  const std::string winter2 = copyName(kPrefix, kFallBackNight + 70min, 2);  // same second
  const std::string later = copyName(kPrefix, kFallBackNight + 80min);       // 02:20 CET
  const SystemTime now = kFallBackNight + 100min;
  const std::string justMade = copyName(kPrefix, now);                 // 02:40 CET
  const std::string older = std::string(kPrefix) + "20261024_120000";  // an older release's
  const std::string ahead = copyName(kPrefix, now + 6min);             // a clock ahead
  const std::string slightlyAhead = copyName(kPrefix, now + 4min);

  EXPECT_EQ(copiesToDrop({justMade, later, winter, summer}, kPrefix, justMade, now, 3),
            std::vector<std::string>{summer});
  EXPECT_EQ(copiesToDrop({winter2, justMade, winter, summer}, kPrefix, justMade, now, 2),
            (std::vector<std::string>{summer, winter}));
  EXPECT_EQ(copiesToDrop({later, older, justMade, summer}, kPrefix, justMade, now, 2),
            (std::vector<std::string>{older, summer}));
  // One made under a clock far ahead goes first; one a little ahead counts as made now.
  EXPECT_EQ(copiesToDrop({slightlyAhead, ahead, justMade, later}, kPrefix, justMade, now, 2),
            (std::vector<std::string>{ahead, later}));
  EXPECT_TRUE(copiesToDrop({justMade, later}, kPrefix, justMade, now, 2).empty());
  // The one just made stays even when it is the oldest.
  EXPECT_EQ(copiesToDrop({later, winter}, kPrefix, winter, now, 1),
            std::vector<std::string>{later});
}

}  // namespace
}  // namespace scanlume::clock
