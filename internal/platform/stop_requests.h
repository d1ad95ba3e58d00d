#pragma once

// How a program of the system meets the platform's signals: what Windows hands a service
// program as a console's close or the system's shutdown arrives here as SIGTERM or SIGHUP, and
// a write to a pipe or socket whose reader has gone must fail as it does there instead of
// ending the process.

#include <functional>
#include <thread>

namespace scanlume::platform {

// A write to a closed pipe or socket fails with an error instead of ending the process. Each
// program of the system calls it first thing; the programs it starts get the default back.
void keepRunningOnBrokenPipe();

// What counts as a request to end: a service's (SIGTERM, SIGHUP: the service control's stop,
// a console's close, the system's shutdown), or the close of a desktop program's only window
// where it runs without one (SIGTERM, SIGINT: a session's end, a terminal's Ctrl-C).
enum class StopKind { service, windowClose };

// Calls `onStop` on a thread of its own each time the process is asked to end. Construct it
// before the program starts any thread: it blocks those signals for the constructing thread and
// so for every thread started after it.
class StopRequests {
 public:
  explicit StopRequests(std::function<void()> onStop, StopKind kind = StopKind::service);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  int signals_ = -1;  // the blocked signals as a readable descriptor
  int wake_ = -1;     // written by the destructor to end the listener
  std::thread listener_;
};

}  // namespace scanlume::platform
