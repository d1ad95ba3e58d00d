#pragma once

// The manager's background tasks, each on a thread of its own with a stop token: a route starts
// one and answers at once, and the owner asks them all to stop and waits for them before
// anything they use goes. A task that sees the stop ends early; a job's task then ends its job
// as stopped (JobRegistry::stopped): the manager is ending.
//
//   if (auto started = tasks.run([&](std::stop_token stop) { ... }); !started) refuse(...);
//   tasks.stopAndJoin();   // in the owner's destructor, before its members go

#include <functional>
#include <list>
#include <stop_token>
#include <string_view>
#include <thread>

#include "internal/errors/error.h"
#include "internal/sync/mutex.h"
#include "internal/sync/thread_annotations.h"

namespace scanlume::manager {

// Why work ends early at a stop of the tasks: the manager is ending.
inline constexpr std::string_view kManagerEnding = "Manager завершает работу";

// The failure of work a stop ended: kManagerEnding, kind aborted.
inline std::unexpected<Error> managerEnding() {
  return fail(std::string(kManagerEnding), ErrorKind::aborted);
}

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { stopAndJoin(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts the task; fails with "aborted" once the tasks have been stopped, and when no thread
  // can be started. Tasks that have ended are joined here, so the list stays short.
  Result<void> run(std::move_only_function<void(std::stop_token)> task);

  // Asks every task to stop, then waits for each; from now on run starts nothing. Never called
  // from a task.
  void stopAndJoin();

 private:
  struct Task {
    std::jthread thread;
    bool ended = false;  // set by the task itself, under mutex_
  };

  sync::Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::list<Task> tasks_ GUARDED_BY(mutex_);
};

}  // namespace scanlume::manager
