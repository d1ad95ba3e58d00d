#include "manager/shell/data/background_tasks.h"

#include <utility>

#include "internal/sync/thread_start.h"

namespace scanlume::manager {

Result<void> BackgroundTasks::run(std::move_only_function<void(std::stop_token)> task) {
  std::list<Task> ended;
  sync::Lock lock(mutex_);
  if (stopping_) return managerEnding();
  for (auto at = tasks_.begin(); at != tasks_.end();) {
    auto next = std::next(at);
    if (at->ended) ended.splice(ended.end(), tasks_, at);
    at = next;
  }
  Task& entry = tasks_.emplace_back();
  // The thread marks its own entry, which stays in the list until it has been joined.
  auto started = sync::startThread([this, &entry, task = std::move(task)](
                                       std::stop_token stop) mutable {
    task(std::move(stop));
    sync::Lock ending(mutex_);
    entry.ended = true;
  });
  if (!started) {
    tasks_.pop_back();
    return fail(started.error());
  }
  entry.thread = std::move(*started);
  lock.unlock();
  // Joined outside the lock: an ended task may still be taking it to mark its entry.
  ended.clear();
  return {};
}

void BackgroundTasks::stopAndJoin() {
  std::list<Task> running;
  {
    sync::Lock lock(mutex_);
    stopping_ = true;
    running.swap(tasks_);
  }
  for (Task& task : running) task.thread.request_stop();
  // Each thread marks its entry under the lock before it ends; the entries are its own now.
  running.clear();
}

}  // namespace scanlume::manager
