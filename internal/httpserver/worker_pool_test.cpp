#include "internal/httpserver/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace scanlume::httpserver {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ABlockedTaskDoesNotHoldUpTheNextOne) {
  WorkerPool pool(4, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blockedStarted;
  pool.submit([&] {
    blockedStarted.set_value();
    released.wait();
  });
  blockedStarted.get_future().wait();

  std::promise<void> nextRan;
  pool.submit([&] { nextRan.set_value(); });
  EXPECT_EQ(nextRan.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  pool.waitIdle();
}

TEST(WorkerPool, GrowsForConcurrentTasksAndRetiresIdleThreadsDownToTheKeptOnes) {
  constexpr std::size_t kTasks = 6;
  constexpr std::size_t kKept = 2;
  WorkerPool pool(8, kKept, 20ms);
  // Every task waits for all the others, so they can only all arrive on threads of their own.
  std::mutex mutex;
  std::condition_variable arrived;
  std::size_t running = 0;
  std::size_t threadsWithAllRunning = 0;
  for (std::size_t i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      std::unique_lock lock(mutex);
      if (++running == kTasks) threadsWithAllRunning = pool.threadCount();
      arrived.notify_all();
      arrived.wait_for(lock, 10s, [&] { return running == kTasks; });
    });
  }
  pool.waitIdle();
  EXPECT_EQ(running, kTasks);
  EXPECT_EQ(threadsWithAllRunning, kTasks);

  for (int i = 0; i < 1000 && pool.threadCount() > kKept; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.threadCount(), kKept);

  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace scanlume::httpserver
