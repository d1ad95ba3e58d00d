#pragma once

// The manager's window, which decides how long the manager runs: the page in the browser's app
// window where there is a display, which a second start raises. Without one ("none") the window
// counts as open from the start and a second start finds nothing to raise. Either way a request
// to end the process (SIGTERM or SIGINT) closes it.

#include <condition_variable>
#include <stop_token>
#include <string>

#include "internal/clock/clock.h"
#include "internal/httpserver/server.h"
#include "internal/platform/stop_requests.h"
#include "internal/sync/mutex.h"
#include "manager/shell/data/event_log.h"
#include "manager/shell/window/app_window.h"

namespace scanlume::manager {

class Window {
 public:
  // Construct before any thread starts (it takes the process's stop signals).
  Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Shows the page in this app window from now on (none: no window system).
  void useAppWindow(AppWindow* app) { app_ = app; }

  // Raises the window of the manager that already serves `startURL`.
  void raiseRunning(const std::string& startURL);
  // Shows the page at `startURL` and returns once its window has closed.
  void waitUntilClosed(const std::string& startURL);
  // Closes it, as the user would.
  void close();
  // Asked to stop once the window has closed, a request to end the process included: the
  // start-up's waits end then.
  std::stop_token closing() const { return closing_.get_token(); }

 private:
  sync::Mutex mutex_;
  std::condition_variable closedChanged_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::stop_source closing_;
  AppWindow* app_ = nullptr;  // chosen before the window is shown, not changed after
  platform::StopRequests stops_;
};

// The task that owns the window: waits up to 20 s for the own page to answer, shows the window
// until it closes, then shuts the server down with a limit of 8 s ("Manager local HTTP shutdown
// warning: ..." in the event log when that limit passes).
void serveUntilWindowCloses(const std::string& startURL, httpserver::Server& server, Window& window,
                            EventLog& events, clock::Clock& clock);

}  // namespace scanlume::manager
