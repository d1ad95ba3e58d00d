#include "internal/clock/stored_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace scanlume::clock {
namespace {

using namespace std::chrono_literals;

TEST(StoredTime, UnixSecondsFollowTheSameRulesWhateverTheStoredValue) {
  constexpr std::int64_t now = 1704067200;
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t stored;
    bool agePassed;       // of 15 s
    bool deadlinePassed;  // span 10 min
    bool validityEnded;   // span 10 min, its last second still valid
  };
  const Case cases[] = {
      {now - 14, false, true, true},   {now - 15, true, true, true},  {now, false, true, false},
      {now + 1, true, false, false},   {now + 600, true, false, false},
      {now + 601, true, true, true},   {most, true, true, true},      {least, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agePassed(c.stored, now, 15s), c.agePassed) << c.stored;
    EXPECT_EQ(isRecent(c.stored, now, 15s), !c.agePassed) << c.stored;
    EXPECT_EQ(deadlinePassed(c.stored, now, 10min), c.deadlinePassed) << c.stored;
    EXPECT_EQ(validityEnded(c.stored, now, 10min), c.validityEnded) << c.stored;
  }
  EXPECT_FALSE(beyondSpan(now + 600, now, 10min));
  EXPECT_TRUE(beyondSpan(now + 601, now, 10min));
}

TEST(StoredTime, ALocalStampInMillisecondsWinsOverOneStoredAhead) {
  EXPECT_EQ(stampAfterUnixMillis(1000, 2000), 2000);
  EXPECT_EQ(stampAfterUnixMillis(2000, 2000), 2001);
  EXPECT_EQ(stampAfterUnixMillis(9000, 2000), 9001);
  EXPECT_EQ(stampAfterUnixMillis(std::numeric_limits<std::int64_t>::max(), 2000),
            std::numeric_limits<std::int64_t>::max());
}

TEST(StoredTime, NamesMadeUnderAClockThatRanAheadGoFirstAndTheNewOneStays) {
  struct Case {
    std::vector<std::string> names;
    std::string justMade;
    std::size_t keep;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      // A clock that only moves on: the oldest go.
      {{"a1", "a2", "a3", "a4"}, "a4", 3, {"a1"}},
      {{"a1", "a2", "a3"}, "a3", 3, {}},
      // Three made a year ahead, a new one now: the ones ahead go, lowest first.
      {{"z1", "z2", "z3", "b1"}, "b1", 3, {"z1"}},
      {{"z1", "z2", "z3", "b1", "b2", "b3"}, "b3", 3, {"z1", "z2", "z3"}},
      // The one just made is the lowest of all: it stays.
      {{"m1", "m2", "m3", "a1"}, "a1", 1, {"m1", "m2", "m3"}},
      // Once the ones ahead are gone, the lowest of the rest.
      {{"a1", "a2", "z1", "a3"}, "a3", 2, {"z1", "a1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesToDrop(c.names, c.justMade, c.keep), c.dropped) << c.justMade;
  }
}

}  // namespace
}  // namespace scanlume::clock
