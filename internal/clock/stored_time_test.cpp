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
  // A stored time ahead of now by less than the tolerance counts as now; further ahead, the
  // rules for a time stored under a wrong clock.
  static_assert(kClockStepTolerance == 5min);
  const Case cases[] = {
      {now - 14, false, true, true},    {now - 15, true, true, true},
      {now, false, true, false},        {now + 1, false, false, false},
      {now + 299, false, false, false}, {now + 300, true, false, false},
      {now + 600, true, false, false},  {now + 899, true, false, false},
      {now + 900, true, true, true},    {most, true, true, true},
      {least, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agePassed(c.stored, now, 15s), c.agePassed) << c.stored;
    EXPECT_EQ(isRecent(c.stored, now, 15s), !c.agePassed) << c.stored;
    EXPECT_EQ(deadlinePassed(c.stored, now, 10min), c.deadlinePassed) << c.stored;
    EXPECT_EQ(validityEnded(c.stored, now, 10min), c.validityEnded) << c.stored;
  }
  EXPECT_FALSE(beyondSpan(now + 899, now, 10min));
  EXPECT_TRUE(beyondSpan(now + 900, now, 10min));
}

TEST(StoredTime, ALocalStampInMillisecondsWinsOverOneStoredAhead) {
  EXPECT_EQ(stampAfterUnixMillis(1000, 2000), 2000);
  EXPECT_EQ(stampAfterUnixMillis(2000, 2000), 2001);
  EXPECT_EQ(stampAfterUnixMillis(9000, 2000), 9001);
  EXPECT_EQ(stampAfterUnixMillis(std::numeric_limits<std::int64_t>::max(), 2000),
            std::numeric_limits<std::int64_t>::max());
}

// A time ahead by less than the tolerance was stamped before a small step back: it counts as
// now, never newer; of the times that count as now, the later stamp is the fresher.
TEST(StoredTime, TimesAheadCountAsTheOldestWhereRecordsCompeteForAPlace) {
  constexpr std::int64_t now = 1704067200;
  const std::int64_t stored[] = {now + 86400, now - 60, now + 299, now + 300,
                                 now,         now + 1,  now - 3600};
  std::vector<std::int64_t> order(std::begin(stored), std::end(stored));
  std::ranges::sort(order, {}, [](std::int64_t t) { return oldestFirst(t, now); });
  EXPECT_EQ(order, (std::vector<std::int64_t>{now + 300, now + 86400, now - 3600, now - 60, now,
                                              now + 1, now + 299}));
}

TEST(StoredTime, ThingsMadeAtRecordedTimesGoOldestFirstThoseAheadBeforeAll) {
  constexpr std::int64_t now = 1704067200;
  struct Case {
    std::vector<MadeAt> made;
    std::string justMade;
    std::size_t keep;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      // Names that do not sort as the times do (a local time set back by an hour): the times
      // decide.
      {{{"b", now - 3600}, {"c", now - 2400}, {"d", now - 1200}, {"a", now}}, "a", 3, {"b"}},
      // Made a day ahead: they go first, the lowest time first, then the oldest of the rest.
      {{{"y", now + 86400}, {"x", now + 86401}, {"o", now - 60}, {"n", now}}, "n", 2, {"y", "x"}},
      {{{"y", now + 86400}, {"o", now - 60}, {"p", now - 30}, {"n", now}}, "n", 2, {"y", "o"}},
      // Made within a small step of the clock: as new as the one just made, kept over older
      // ones, and over one stamped now, which it follows.
      {{{"o", now - 60}, {"s", now + 5}, {"n", now}}, "n", 2, {"o"}},
      {{{"s", now + 5}, {"m", now}, {"n", now}}, "n", 2, {"m"}},
      // Equal times keep the order given; the one just made stays even when given first.
      {{{"n", now}, {"e1", now}, {"e2", now}}, "n", 1, {"e1", "e2"}},
      {{{"e1", now}, {"e2", now}, {"n", now}}, "n", 2, {"e1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesToDrop(c.made, c.justMade, now, c.keep), c.dropped) << c.justMade;
  }
}

}  // namespace
}  // namespace scanlume::clock
