/*
 * Takes one BackgroundTasks object through its whole life: tasks that wait for a stop, tasks that
 * end at once, a stop that joins them all, and a start refused afterwards. The tasks touch the
 * atomic counters by reference, which the joins make sound.
 */
#include "manager/shell/data/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace scanlume::manager {
namespace {

TEST(BackgroundTasksTest, StopAndJoinStopsEveryTaskWaitsForItAndStartsNoMore) {
  BackgroundTasks tasks;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> quick{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.run([&](std::stop_token stop) {
      ++started;
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate stays false, so only the stop request ends this wait.
      wake.wait(lock, stop, [] { return false; });
      ++stopped;
    }));
  }
  // Tasks that end on their own are joined by later starts.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(tasks.run([&](std::stop_token) { ++quick; }));
  tasks.stopAndJoin();
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(quick.load(), 20);

  auto refused = tasks.run([&](std::stop_token) { ++quick; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::aborted));
  // A second stop finds the list empty and returns at once.
  tasks.stopAndJoin();
  EXPECT_EQ(quick.load(), 20);
}

}  // namespace
}  // namespace scanlume::manager
