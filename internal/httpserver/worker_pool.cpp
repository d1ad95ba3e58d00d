#include "internal/httpserver/worker_pool.h"

#include <algorithm>
#include <semaphore>
#include <thread>

namespace scanlume::httpserver {

// An idle thread waiting for a task handed to it.
struct WorkerPool::Idler {
  std::binary_semaphore wake{0};
  Task task;  // empty when woken to end
};

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t keptThreads,
                       std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads), keptThreads_(keptThreads), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Idler* idler : idle_) idler->wake.release();
    idle_.clear();
    changed_.wait(lock, [&] { return threads_ == 0; });
  }
  joinEnded();
}

void WorkerPool::joinEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    ended.swap(ended_);
  }
  for (std::thread& thread : ended) thread.join();
}

void WorkerPool::submit(Task task) {
  std::unique_lock lock(mutex_);
  ++running_;
  if (!idle_.empty()) {
    Idler* idler = idle_.back();
    idle_.pop_back();
    idler->task = std::move(task);
    lock.unlock();
    idler->wake.release();
    return;
  }
  if (threads_ < maxThreads_) {
    ++threads_;
    // Made under the lock, so the thread finds its handle in place when it ends.
    const Slot slot = workers_.emplace(workers_.end());
    *slot =
        std::thread([this, slot, task = std::move(task)]() mutable { run(std::move(task), slot); });
    const bool reap = !ended_.empty();
    lock.unlock();
    if (reap) joinEnded();
    return;
  }
  queued_.push_back(std::move(task));
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

std::size_t WorkerPool::threadCount() {
  std::lock_guard lock(mutex_);
  return threads_;
}

void WorkerPool::finished() {
  std::lock_guard lock(mutex_);
  --running_;
  if (running_ == 0) changed_.notify_all();
}

void WorkerPool::run(Task task, Slot self) {
  Idler idler;
  std::unique_lock lock(mutex_, std::defer_lock);
  while (task) {
    task();
    task = nullptr;  // captured state goes before the task counts as done
    finished();

    lock.lock();
    if (!queued_.empty()) {
      task = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(&idler);
    while (true) {
      lock.unlock();
      const bool woken = idler.wake.try_acquire_for(idleTimeout_);
      lock.lock();
      if (woken) break;
      const auto self = std::find(idle_.begin(), idle_.end(), &idler);
      if (self == idle_.end()) {
        // A task was handed over just as the wait ended; its wake-up is on the way.
        lock.unlock();
        idler.wake.acquire();
        lock.lock();
        break;
      }
      if (threads_ > keptThreads_ || stopping_) {
        idle_.erase(self);
        break;
      }
    }
    task = std::move(idler.task);  // empty when woken to end or retiring
    idler.task = nullptr;
    if (task) lock.unlock();
  }
  // The lock is held here.
  ended_.push_back(std::move(*self));
  workers_.erase(self);
  --threads_;
  changed_.notify_all();
}

}  // namespace scanlume::httpserver
