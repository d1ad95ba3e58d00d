#pragma once

// The manager's window, which decides how long the manager runs. This build has no window
// system: the window counts as open from the start, and a request to end the process (SIGTERM
// or SIGINT) stands for its closing. A second start finds no window to raise.

#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/clock/clock.h"
#include "internal/httpserver/server.h"
#include "internal/platform/stop_requests.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

class Window {
 public:
  // Construct before any thread starts (it takes the process's stop signals).
  Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Raises the window of the manager that already serves `startURL` (none here).
  void raiseRunning(const std::string& startURL);
  // Returns once the window has closed.
  void waitUntilClosed();
  // Closes it, as the user would.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable closedChanged_;
  bool closed_ = false;
  platform::StopRequests stops_;
};

// The task that owns the window: waits up to 20 s for the own page to answer, shows the window
// until it closes, then shuts the server down with a limit of 8 s ("Manager local HTTP shutdown
// warning: ..." in the event log when that limit passes).
void serveUntilWindowCloses(const std::string& startURL, httpserver::Server& server, Window& window,
                            EventLog& events, clock::Clock& clock);

}  // namespace scanlume::manager
