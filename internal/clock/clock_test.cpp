/*
 * Exercises the manual, pause-recording and system clocks through sleeps, waits and stops. In the
 * manual clock's threaded tests, the main thread first waits until the other threads are
 * registered as sleepers, and only then advances time, requests a stop or signals readiness.
 * Advancing earlier would let a sleeper count its deadline from the later time and stay blocked.
 * Outcomes cross threads in atomics.
 */
#include "internal/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/clock/manual_clock.h"
#include "internal/clock/pause_recording_clock.h"

namespace scanlume::clock {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenTheirDeadlineComes) {
  ManualClock clock;
  const SystemTime start = clock.now();
  std::atomic<int> woken{0};
  std::jthread shortSleeper([&] {
    EXPECT_TRUE(clock.sleepFor(30s));
    // Each sleeper sets its own bit, so the value tells who woke: 1 the short one, 2 the long one,
    // 3 both.
    woken |= 1;
  });
  std::jthread longSleeper([&] {
    EXPECT_TRUE(clock.sleepFor(10min));
    woken |= 2;
  });
  ASSERT_TRUE(clock.waitForSleepers(2));

  clock.advance(29s);
  EXPECT_EQ(woken.load(), 0);
  // Brings steady time to exactly 30s: a deadline equal to the current time counts as reached.
  clock.advance(1s);
  // The woken sleeper stops counting at the advance, before its thread has run: a test that
  // waits for the next sleep must not be answered by the one it just ended.
  EXPECT_EQ(clock.sleepers(), 1u);
  shortSleeper.join();
  EXPECT_EQ(woken.load(), 1);

  // The long sleeper had 9min 30s left; the clock still moves the full step and ends at 10min 30s,
  // not at the deadline.
  clock.advance(10min);
  longSleeper.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(clock.now() - start, 10min + 30s);
  EXPECT_EQ(clock.steadyNow() - SteadyTime{}, 10min + 30s);
}

TEST(ManualClock, StopEndsASleepEarly) {
  ManualClock clock;
  // Starts as true so that the false expected below can only come from the sleep.
  std::atomic<bool> result{true};
  std::jthread sleeper([&](std::stop_token stop) { result = clock.sleepFor(1h, stop); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(result.load());
  EXPECT_EQ(clock.sleepers(), 0u);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleepFor(1s, stopped.get_token()));
  // The deadline equals the current time, so the sleep returns true without an advance.
  EXPECT_TRUE(clock.sleepFor(0s));
}

// A loop that waits for work or its interval, as background workers do.
struct Trigger {
  std::mutex mu;
  std::condition_variable_any cv;
  bool pending = false;
};

TEST(ManualClock, WaitEndsOnReadinessDeadlineOrStop) {
  ManualClock clock;
  Trigger trigger;

  // -1 is neither result of a wait, so it shows a waiter that stored nothing.
  std::atomic<int> outcome{-1};
  auto waitOnce = [&](std::stop_token stop) {
    std::unique_lock lock(trigger.mu);
    outcome = clock.waitFor(lock, trigger.cv, 5min, stop, [&] { return trigger.pending; });
  };

  {  // readiness
    std::jthread waiter(waitOnce);
    ASSERT_TRUE(clock.waitForSleepers(1));
    {
      // The waiter reads pending under this mutex, so the write must hold it too.
      std::lock_guard lock(trigger.mu);
      trigger.pending = true;
    }
    trigger.cv.notify_all();
    waiter.join();
    EXPECT_EQ(outcome.load(), 1);
    // The waiter has been joined, so no lock is needed. Left true, it would end the next waits at
    // once, before they could be seen as sleepers.
    trigger.pending = false;
  }
  {  // deadline
    std::jthread waiter(waitOnce);
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(5min);
    waiter.join();
    EXPECT_EQ(outcome.load(), 0);
  }
  {  // stop
    std::jthread waiter(waitOnce);
    ASSERT_TRUE(clock.waitForSleepers(1));
    waiter.request_stop();
    waiter.join();
    EXPECT_EQ(outcome.load(), 0);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, SetNowMovesOnlyTheWallClock) {
  ManualClock clock;
  const SteadyTime steady = clock.steadyNow();
  clock.setNow(SystemTime(1000s));
  EXPECT_EQ(clock.now(), SystemTime(1000s));
  EXPECT_EQ(clock.steadyNow(), steady);
}

// A loop bounded by this clock must make the same tries however long its commands take in real
// time: only pauses and waits that run out move it.
TEST(PauseRecordingClock, RealTimeSpentOutsideItsPausesLeavesItsTimeWhereItWas) {
  PauseRecordingClock clock(SystemTime(1000s));
  const SteadyTime start = clock.steadyNow();
  std::this_thread::sleep_for(20ms);  // a command that takes real time
  EXPECT_EQ(clock.steadyNow(), start);
  EXPECT_EQ(clock.now(), SystemTime(1000s));

  EXPECT_TRUE(clock.sleepFor(1200ms));
  EXPECT_EQ(clock.steadyNow(), start + 1200ms);
  EXPECT_EQ(clock.now(), SystemTime(1000s) + 1200ms);

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Readiness already holds, so the hour is neither waited for nor added to the clock.
  EXPECT_TRUE(clock.waitFor(lock, cv, 1h, {}, [] { return true; }));
  EXPECT_EQ(clock.steadyNow(), start + 1200ms);
  // This wait runs out after 5ms of real time, and only then does the clock move to its deadline:
  // 1200ms + 5ms = 1205ms.
  EXPECT_FALSE(clock.waitFor(lock, cv, 5ms, {}, [] { return false; }));
  EXPECT_EQ(clock.steadyNow(), start + 1205ms);
  // Only sleeps are recorded as pauses; the 5ms wait moved the time but is not listed.
  EXPECT_EQ(clock.pauses(), std::vector<Duration>{1200ms});
}

TEST(SystemClock, SleepsAndStops) {
  Clock& clock = systemClock();
  const SteadyTime before = clock.steadyNow();
  EXPECT_TRUE(clock.sleepFor(2ms));
  EXPECT_GE(clock.steadyNow() - before, 2ms);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(clock.sleepFor(1h, stopped.get_token()));

  std::mutex mu;
  std::condition_variable_any cv;
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(clock.waitFor(lock, cv, 1ms, {}, [] { return false; }));
    EXPECT_TRUE(clock.waitFor(lock, cv, 1h, {}, [] { return true; }));
  }
  std::jthread waiter([&](std::stop_token stop) {
    std::unique_lock lock(mu);
    EXPECT_FALSE(clock.waitFor(lock, cv, 1h, stop, [] { return false; }));
  });
  // The stop may come before the wait begins; the result is the same. The jthread joins in its
  // destructor, which runs before those of cv and mu because it was declared after them.
  waiter.request_stop();
}

}  // namespace
}  // namespace scanlume::clock
