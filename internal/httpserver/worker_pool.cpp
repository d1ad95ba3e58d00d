#include "internal/httpserver/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace scanlume::httpserver {

// An idle thread waiting for a task handed to it. It sleeps on a condition of its own under the
// pool's mutex: the library's semaphore spins and yields the processor before it sleeps, which
// cost every idle thread a few system calls per request handed out. It is signalled after the
// mutex is released, so that it does not wake only to wait for that mutex.
struct WorkerPool::Idler {
  std::condition_variable wake;
  bool woken = false;
  Task task;  // empty when woken to end
  // Set while a submitter that handed over a task has yet to signal: the thread does not end
  // (and take this object with it) before that signal is done.
  std::atomic<bool> signalPending{false};
};

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t keptThreads,
                       std::chrono::milliseconds idleTimeout, sync::ThreadStarter startThread)
    : maxThreads_(maxThreads),
      keptThreads_(keptThreads),
      idleTimeout_(idleTimeout),
      startThread_(std::move(startThread)) {}

WorkerPool::~WorkerPool() {
  {
    sync::Lock lock(mutex_);
    stopping_ = true;
    for (Idler* idler : idle_) {
      idler->woken = true;
      idler->wake.notify_one();
    }
    idle_.clear();
    changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return threads_ == 0; });
  }
  joinEnded();
}

void WorkerPool::joinEnded() {
  std::vector<std::jthread> ended;
  {
    sync::Lock lock(mutex_);
    ended.swap(ended_);
  }
  for (std::jthread& thread : ended) thread.join();
}

WorkerPool::Submitted WorkerPool::submit(Task task) {
  sync::Lock lock(mutex_);
  if (closed_) {
    lock.unlock();  // the task's captures go outside the lock
    return Submitted::closed;
  }
  ++running_;
  if (!idle_.empty()) {
    Idler* idler = idle_.back();
    idle_.pop_back();
    idler->task = std::move(task);
    idler->woken = true;
    idler->signalPending.store(true, std::memory_order_relaxed);
    lock.unlock();
    idler->wake.notify_one();
    idler->signalPending.store(false, std::memory_order_release);
    return Submitted::accepted;
  }
  if (threads_ < maxThreads_) {
    // Shared with the thread, so that a thread that cannot start leaves the task here, to go
    // outside the lock.
    auto first = std::make_shared<Task>(std::move(task));
    // Made under the lock, so the thread finds its handle in place when it ends.
    const Slot slot = workers_.emplace(workers_.end());
    auto started =
        startThread_([this, slot, first](std::stop_token) { run(std::move(*first), slot); });
    if (!started) {
      workers_.erase(slot);
      if (--running_ == 0) changed_.notify_all();
      lock.unlock();
      return Submitted::noThread;
    }
    ++threads_;
    *slot = std::move(*started);
    const bool reap = !ended_.empty();
    lock.unlock();
    if (reap) joinEnded();
    return Submitted::accepted;
  }
  queued_.push_back(std::move(task));
  return Submitted::accepted;
}

void WorkerPool::close() {
  sync::Lock lock(mutex_);
  closed_ = true;
}

void WorkerPool::waitIdle() {
  sync::Lock lock(mutex_);
  changed_.wait(lock.native(), [&]() REQUIRES(mutex_) { return running_ == 0; });
}

bool WorkerPool::waitIdleFor(std::chrono::milliseconds limit) {
  sync::Lock lock(mutex_);
  return changed_.wait_for(lock.native(), limit, [&]() REQUIRES(mutex_) { return running_ == 0; });
}

std::size_t WorkerPool::threadCount() {
  sync::Lock lock(mutex_);
  return threads_;
}

void WorkerPool::run(Task task, Slot self) {
  Idler idler;
  while (task) {
    task();
    task = nullptr;  // captured state goes before the task counts as done
    task = nextTask(idler, self);
  }
  while (idler.signalPending.load(std::memory_order_acquire)) std::this_thread::yield();
}

WorkerPool::Task WorkerPool::nextTask(Idler& idler, Slot self) {
  sync::Lock lock(mutex_);
  --running_;  // the last task is done
  if (running_ == 0) changed_.notify_all();
  if (!queued_.empty()) {
    Task task = std::move(queued_.front());
    queued_.pop_front();
    return task;
  }
  if (!stopping_) {
    idle_.push_back(&idler);
    while (!idler.woken) {
      if (idler.wake.wait_for(lock.native(), idleTimeout_) == std::cv_status::no_timeout) continue;
      if (idler.woken) break;
      if (threads_ > keptThreads_ || stopping_) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &idler));
        break;
      }
    }
    idler.woken = false;
    Task task = std::move(idler.task);  // empty when woken to end or retiring
    idler.task = nullptr;
    if (task) return task;
  }
  ended_.push_back(std::move(*self));
  workers_.erase(self);
  --threads_;
  changed_.notify_all();
  return nullptr;
}

}  // namespace scanlume::httpserver
