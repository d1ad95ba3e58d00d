#pragma once

// Threads for route handlers, which block on databases, files and outbound calls. The pool
// grows on demand up to its maximum, so admission is decided by the request limiter in front
// of the routes and not by a queue; idle threads beyond the first few retire. A task goes
// straight to the thread that went idle last, which is the one most likely still warm.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "internal/sync/mutex.h"
#include "internal/sync/thread_start.h"

namespace scanlume::httpserver {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;
  enum class Submitted {
    accepted,
    closed,    // the pool is closed
    noThread,  // every thread is busy and no new one could be started
  };

  WorkerPool(std::size_t maxThreads, std::size_t keptThreads,
             std::chrono::milliseconds idleTimeout = std::chrono::seconds(30),
             sync::ThreadStarter startThread = sync::startThread);
  // Runs what is queued, then joins every thread: a thread's own clean-up (thread-local state
  // of the libraries it used) has finished when this returns.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Unless accepted, the task is dropped.
  [[nodiscard]] Submitted submit(Task task);
  // Refuses every task submitted from now on; what was accepted still runs.
  void close();
  // Waits until no task is queued or running.
  void waitIdle();
  // The same within a limit: false when tasks still run at its end.
  bool waitIdleFor(std::chrono::milliseconds limit);
  // Threads started and not yet retired, busy or idle.
  [[nodiscard]] std::size_t threadCount();

 private:
  struct Idler;
  using Slot = std::list<std::jthread>::iterator;
  void run(Task first, Slot self);
  // Counts the thread's last task as done and gives it its next: a queued one, or one handed
  // to it while it idles. Empty when the thread is to end, which is then recorded.
  Task nextTask(Idler& idler, Slot self);
  // Joins the threads that have ended since the last call.
  void joinEnded();

  const std::size_t maxThreads_;
  const std::size_t keptThreads_;
  const std::chrono::milliseconds idleTimeout_;
  const sync::ThreadStarter startThread_;
  sync::Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task> queued_
      GUARDED_BY(mutex_);  // only when every thread is busy and the pool is full
  std::vector<Idler*> idle_ GUARDED_BY(mutex_);  // most recently idle last
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::list<std::jthread> workers_ GUARDED_BY(mutex_);  // running threads
  // Threads past their last use of the pool, to be joined.
  std::vector<std::jthread> ended_ GUARDED_BY(mutex_);
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace scanlume::httpserver
