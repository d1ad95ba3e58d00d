/*
 * Holds the manager open until its window closes or the process is asked to end. Both ways of
 * waiting end through close(): the stop token reaches the app window's run, and the flag with its
 * condition wakes the wait without a window.
 */
#include "internal/sync/mutex.h"
#include "manager/shell/startup/window.h"

#include "manager/shell/startup/probes.h"

namespace scanlume::manager {

// The callback uses the mutex, the condition and the stop source; stops_ is declared last, so they
// are built before it and destroyed after it.
Window::Window() : stops_([this] { close(); }, platform::StopKind::windowClose) {}

void Window::raiseRunning(const std::string& startURL) {
  if (app_ != nullptr) app_->run(startURL, false, closing_.get_token());
}

void Window::waitUntilClosed(const std::string& startURL) {
  if (app_ != nullptr) {
    app_->run(startURL, true, closing_.get_token());
    return;
  }
  sync::Lock lock(mutex_);
  // The predicate is checked first, so a close() that came before this wait returns at once.
  closedChanged_.wait(lock.native(), [&]() REQUIRES(mutex_) { return closed_; });
}

void Window::close() {
  closing_.request_stop();
  {
    sync::Lock lock(mutex_);
    closed_ = true;
  }
  closedChanged_.notify_all();
}

void serveUntilWindowCloses(const std::string& startURL, httpserver::Server& server, Window& window,
                            EventLog& events, clock::Clock& clock) {
  using std::chrono::milliseconds;
  // Running out of time is no error: the window waits again on its own terms.
  const auto deadline = clock.steadyNow() + std::chrono::seconds(20);
  while (!probeManagerPage(startURL, milliseconds(700)) && clock.steadyNow() < deadline) {
    clock.sleepFor(milliseconds(200));
  }
  window.waitUntilClosed(startURL);
  if (auto down = server.shutdown(std::chrono::seconds(8)); !down) {
    events.write("Manager local HTTP shutdown warning: " + down.error().message);
  }
}

}  // namespace scanlume::manager
