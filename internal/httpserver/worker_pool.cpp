#include "internal/httpserver/worker_pool.h"

#include <thread>

namespace scanlume::httpserver {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t keptThreads,
                       std::chrono::milliseconds idleTimeout)
    : maxThreads_(maxThreads), keptThreads_(keptThreads), idleTimeout_(idleTimeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  changed_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(Task task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // Every idle thread takes one queued task; only when they cannot cover the queue does the
  // pool grow.
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
  } else if (threads_ < maxThreads_) {
    spawn();
  }
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return tasks_.empty() && running_ == 0; });
}

void WorkerPool::spawn() {
  ++threads_;
  std::thread([this] { run(); }).detach();
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idleTimeout_, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty() && (stopping_ || (!woken && threads_ > keptThreads_))) break;
    if (tasks_.empty()) continue;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // captured state is released before the pool counts the task done
    lock.lock();
    --running_;
    changed_.notify_all();
  }
  --threads_;
  changed_.notify_all();
}

}  // namespace scanlume::httpserver
