#pragma once

// The manager's window: its page shown in the browser's app window, which the manager finds by
// title and class, raises, and watches until it closes; that close is what ends the manager.
// A second copy of the manager raises the first one's window instead, and two copies starting
// at once are kept apart by a named mutex, so that only one window opens.
//
//   AppWindow window({.windows = *display, .browser = *browser, ...});
//   window.run(startURL, /*wait=*/true);   // returns once the window has closed

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/platform/window_system.h"
#include "manager/shell/data/event_log.h"
#include "manager/shell/window/browser.h"

namespace scanlume::manager {

// The mutex that two copies of this version share while one opens or shows the window.
std::string windowMutexName();

// The browser profile of the window, under the data folder.
inline std::filesystem::path appProfileFolder(const std::filesystem::path& dataFolder) {
  return dataFolder / "manager-app-profile-v1149";
}

struct AppWindowContext {
  platform::WindowSystem& windows;
  Browser& browser;
  EventLog& events;
  clock::Clock& clock;
  // Whether this version's page answers at the address within the time-out (probeManagerPage).
  std::function<bool(const std::string& url, std::chrono::milliseconds timeout)> probePage;
  // Shows a failure that keeps the window from appearing to the user; returns once seen.
  std::function<void(const std::string& text)> showError;
  // The browser profile folder (appProfileFolder).
  std::filesystem::path profile;
};

class AppWindow {
 public:
  explicit AppWindow(AppWindowContext context) : c_(std::move(context)) {}

  // Raises the manager's window, or opens one on the start address. With `wait`, returns only
  // once that window has closed; a window this call opened is always watched until it closes.
  // A stop request counts as the window's close. True only when this call started the
  // browser, found its window and saw it close. Failures are logged and shown.
  bool run(const std::string& startAddress, bool wait, std::stop_token stop = {});

  // Ends the browser processes of the profile, whose page belongs to a manager that is gone.
  void endStaleBrowser() { c_.browser.endProfileProcesses(c_.profile); }

 private:
  std::optional<platform::WindowHandle> waitForManagerWindow(clock::Duration limit,
                                                             std::stop_token stop);
  void activate(platform::WindowHandle window);
  // Tests the window every 500 ms until it has closed or a stop is requested.
  void watch(platform::WindowHandle window, std::stop_token stop);
  bool openWindow(const std::string& startAddress, std::stop_token stop);
  void failWith(std::string_view eventLine, std::string_view message, std::string_view cause);

  AppWindowContext c_;
};

// Whether the window is shown, its title holds "corvel manager" or "scanlume manager" (ignoring
// case and surrounding spaces), and its class is the browser's or empty.
bool isManagerWindow(platform::WindowSystem& windows, platform::WindowHandle window);
// The first manager window in the system's order.
std::optional<platform::WindowHandle> findManagerWindow(platform::WindowSystem& windows);

// Restores and raises the first window, in the system's order, that one of the processes owns,
// whether shown or not and whatever its title; whether there was one.
bool activateProcessWindow(platform::WindowSystem& windows, std::span<const pid_t> processes);

}  // namespace scanlume::manager
