#pragma once

// What shows the manager's page, as a setting and the session decide: the browser's app window
// on the display that DISPLAY names; with the setting at "process", a headless browser whose
// process stands for the window once it has been served the page; otherwise no window ("none").

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/clock/clock.h"
#include "internal/httpserver/http.h"
#include "internal/platform/process_windows.h"
#include "internal/platform/window_system.h"
#include "internal/settings/settings.h"
#include "manager/shell/data/background_tasks.h"
#include "manager/shell/data/event_log.h"
#include "manager/shell/window/app_window.h"
#include "manager/shell/window/browser.h"
#include "manager/shell/window/error_notice.h"

namespace scanlume::manager {

// "process": a headless browser; anything else: the display when one is set.
inline constexpr settings::Setting kWindowMode{"SCANLUME_MANAGER_WINDOW", ""};

// The window's settings, read once at the start.
struct WindowSettings {
  std::string mode = kWindowMode.value();
  // The browser program, and the notification program that stands for the error box (none by
  // default).
  std::filesystem::path browser = kBrowserProgram.value();
  std::string notifier = kErrorNotifier.value();
};

class WindowChoice {
 public:
  // The browser's waits for its processes run as tasks of `tasks`.
  WindowChoice(EventLog& events, clock::Clock& clock, const std::filesystem::path& dataFolder,
               BackgroundTasks& tasks, const WindowSettings& settings);
  WindowChoice(const WindowChoice&) = delete;
  WindowChoice& operator=(const WindowChoice&) = delete;

  // The app window; none when the page has no window.
  AppWindow* app() { return app_ ? &*app_ : nullptr; }

  // Raises the first window of one of the processes (activateProcessWindow); false without a
  // window system.
  bool activateProcessWindow(std::span<const pid_t> processes);

  // The server's handler; with a headless browser it also tells that browser's window of each
  // page served.
  httpserver::Handler watching(httpserver::Handler handler);

 private:
  std::unique_ptr<platform::WindowSystem> windows_;
  platform::ProcessWindows* headless_ = nullptr;  // within windows_ in process mode
  std::unique_ptr<Browser> browser_;
  std::optional<AppWindow> app_;
};

}  // namespace scanlume::manager
