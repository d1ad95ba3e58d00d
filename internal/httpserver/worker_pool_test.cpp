/*
 * Checks growth, retirement and closing of the pool from outside, through submit, waitIdle, close
 * and threadCount. Promises and a condition variable, not sleeps, fix the order of events between
 * the test and the pool's threads. Tasks capture the test's locals by reference, so a local that a
 * task writes is read only after waitIdle.
 */
#include "internal/httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "testing/support/eventually.h"

namespace scanlume::httpserver {
namespace {

using namespace std::chrono_literals;
using Submitted = WorkerPool::Submitted;

TEST(WorkerPool, ABlockedTaskDoesNotHoldUpTheNextOne) {
  WorkerPool pool(4, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blockedStarted;
  ASSERT_EQ(pool.submit([&] {
    blockedStarted.set_value();
    released.wait();
  }),
            Submitted::accepted);
  // Without this wait the second task could be submitted before the first had begun to block.
  blockedStarted.get_future().wait();

  std::promise<void> nextRan;
  ASSERT_EQ(pool.submit([&] { nextRan.set_value(); }), Submitted::accepted);
  EXPECT_EQ(nextRan.get_future().wait_for(testsupport::kPatience), std::future_status::ready);
  release.set_value();
  // The pool was declared first and so is destroyed last; the tasks must be done with the captured
  // locals before those go.
  pool.waitIdle();
}

TEST(WorkerPool, GrowsForConcurrentTasksAndRetiresIdleThreadsDownToTheKeptOnes) {
  constexpr std::size_t kTasks = 6;
  constexpr std::size_t kKept = 2;
  // The 20 ms timeout replaces the default 30 seconds, so that retirement happens within the test.
  WorkerPool pool(8, kKept, 20ms);
  // Every task waits for all the others, so they can only all arrive on threads of their own.
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t running = 0;
  std::size_t threadsWithAllRunning = 0;
  for (std::size_t i = 0; i < kTasks; ++i) {
    ASSERT_EQ(pool.submit([&] {
      std::unique_lock lock(mutex);
      // The sixth arrival counts while the other five are still held in their wait, so the count
      // is taken at the peak.
      if (++running == kTasks) threadsWithAllRunning = pool.threadCount();
      arrived.notify_all();
      arrived.wait_for(lock, testsupport::kPatience, [&] { return running == kTasks; });
    }),
              Submitted::accepted);
  }
  pool.waitIdle();
  EXPECT_EQ(running, kTasks);
  EXPECT_EQ(threadsWithAllRunning, kTasks);

  // Threads retire in their own time, hence the polling; the equality after it also catches a drop
  // below the kept two.
  testsupport::eventually([&] { return pool.threadCount() <= kKept; });
  EXPECT_EQ(pool.threadCount(), kKept);

  std::promise<void> ran;
  ASSERT_EQ(pool.submit([&] { ran.set_value(); }), Submitted::accepted);
  EXPECT_EQ(ran.get_future().wait_for(testsupport::kPatience), std::future_status::ready);
}

TEST(WorkerPool, AClosedPoolRefusesNewTasksAndFinishesTheAcceptedOnes) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool acceptedRan = false;
  ASSERT_EQ(pool.submit([&] {
    released.wait();
    acceptedRan = true;
  }),
            Submitted::accepted);
  ASSERT_EQ(pool.submit([] {}), Submitted::accepted);  // queued behind it: accepted too
  pool.close();

  auto captured = std::make_shared<int>(0);
  bool refusedRan = false;
  EXPECT_EQ(pool.submit([&, captured] { refusedRan = true; }), Submitted::closed);
  EXPECT_EQ(captured.use_count(), 1);  // the refused task is gone, not kept
  release.set_value();
  pool.waitIdle();
  EXPECT_TRUE(acceptedRan);
  EXPECT_FALSE(refusedRan);
}

}  // namespace
}  // namespace scanlume::httpserver
