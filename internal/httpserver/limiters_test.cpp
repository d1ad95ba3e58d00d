#include "internal/httpserver/limiters.h"

#include <gtest/gtest.h>

#include "internal/clock/manual_clock.h"

namespace scanlume::httpserver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RequestLimiter, CountsPerClientAndInAll) {
  RequestLimiter limiter(3, 2);
  EXPECT_TRUE(limiter.acquire("a"));
  EXPECT_TRUE(limiter.acquire("a"));
  EXPECT_FALSE(limiter.acquire("a"));
  EXPECT_TRUE(limiter.acquire("b"));
  EXPECT_FALSE(limiter.acquire("c"));
  limiter.release("a");
  EXPECT_TRUE(limiter.acquire("c"));
  limiter.release("unknown");  // never admitted: only the total moves
  EXPECT_EQ(limiter.active(), 2);
}

TEST(FailureLimiter, BlocksAfterMaxFailuresWithinTheWindow) {
  clock::ManualClock clock;
  FailureLimiter limiter(8, seconds(300), seconds(300));
  const std::string key = "192.168.1.20";
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(limiter.fail(key, clock.steadyNow()), seconds(0)) << i;
  limiter.clear(key);  // a right attempt clears the count
  for (int i = 1; i <= 7; ++i) limiter.fail(key, clock.steadyNow());
  clock.advance(seconds(10));
  EXPECT_EQ(limiter.fail(key, clock.steadyNow()), seconds(300));
  EXPECT_EQ(limiter.retryAfter("other", clock.steadyNow()), seconds(0));
  clock.advance(seconds(100));
  EXPECT_EQ(limiter.retryAfter(key, clock.steadyNow()), seconds(200));
  clock.advance(seconds(200));
  // The block is over and the window has passed: the entry goes and counting starts again.
  EXPECT_EQ(limiter.retryAfter(key, clock.steadyNow()), seconds(0));
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(limiter.fail(key, clock.steadyNow()), seconds(0)) << i;
}

TEST(FailureLimiter, TheWindowIsFixedFromTheFirstFailure) {
  clock::ManualClock clock;
  FailureLimiter limiter(3, seconds(300), seconds(600));
  limiter.fail("k", clock.steadyNow());
  clock.advance(seconds(299));
  limiter.fail("k", clock.steadyNow());
  clock.advance(seconds(1));
  // The window ended: this failure starts a new count instead of blocking.
  EXPECT_EQ(limiter.fail("k", clock.steadyNow()), seconds(0));
  limiter.fail("k", clock.steadyNow());
  EXPECT_EQ(limiter.fail("k", clock.steadyNow()), seconds(600));
  clock.advance(seconds(5));
  EXPECT_EQ(limiter.fail("k", clock.steadyNow()), seconds(600));  // a further failure moves the end
}

TEST(RetryAfterSeconds, RoundsHalvesUpAndGivesAtLeastOne) {
  EXPECT_EQ(retryAfterSeconds(milliseconds(200)), "1");
  EXPECT_EQ(retryAfterSeconds(milliseconds(1500)), "2");
  EXPECT_EQ(retryAfterSeconds(milliseconds(2499)), "2");
  EXPECT_EQ(retryAfterSeconds(seconds(300)), "300");
  EXPECT_EQ(retryAfterSeconds(seconds(0)), "1");
}

}  // namespace
}  // namespace scanlume::httpserver
