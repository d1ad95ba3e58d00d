/*
 * Shows the manager page in a browser window and keeps a second copy from opening another. run()
 * looks for an open window, waits for the local page to answer, takes a named mutex and looks
 * again before it calls openWindow(). That method prepares an empty browser profile, starts the
 * browser, polls for the window, watches it until it closes and cleans up. Windows are recognised
 * by title and class, not by the started process. The stop token is passed to the waits for the
 * page, for a window and for its closing.
 */
#include "internal/sync/mutex.h"
#include "manager/shell/window/app_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "internal/clock/unix_time.h"
#include "internal/platform/named_mutex.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kUIReadyLimit = seconds(25);
constexpr auto kOtherWindowLimit = seconds(20);
constexpr auto kNewWindowLimit = seconds(30);
constexpr auto kSearchStep = milliseconds(250);
constexpr auto kWatchStep = milliseconds(500);

// The browser's exit, handed over by the task that waits for it: one place, filled once.
struct ExitSlot {
  // The browser's exit callback writes under this lock while openWindow() polls the slot.
  sync::Mutex mutex;
  std::optional<std::string> failure GUARDED_BY(mutex);
};

// Deletes the folder with everything in it, trying 5 times with growing pauses; then creates it
// afresh (0700). A folder that cannot be deleted is reused.
Result<void> resetProfileFolder(const fs::path& folder, clock::Clock& clock) {
  for (int attempt = 1; attempt <= 5; ++attempt) {
    std::error_code error;
    fs::remove_all(folder, error);
    if (!error) break;
    // The pauses are 250, 500, 750 and 1000 ms, 2.5 seconds in all, which gives ending processes
    // time to let go of their files. No pause follows the fifth attempt.
    if (attempt < 5) clock.sleepFor(milliseconds(250) * attempt);
  }
  std::error_code error;
  fs::create_directories(folder, error);
  // Set explicitly because a new folder's mode depends on the process's umask, and a reused folder
  // keeps the mode it had.
  if (!error) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fail(fmt::format("mkdir {}: {}", folder.string(), error.message()));
  return {};
}

}  // namespace

std::string windowMutexName() {
  // The version is part of the name, so copies of different versions do not share the mutex.
  return "Corvel.Manager.Window." + std::string(kVersion);
}

bool isManagerWindow(platform::WindowSystem& windows, platform::WindowHandle window) {
  // Hidden windows are refused, which also lets watch() treat a window that was hidden as closed.
  if (window == 0 || !windows.visible(window)) return false;
  const std::string title = text::toLowerAscii(text::trim(windows.title(window)));
  if (title.find("corvel manager") == std::string::npos &&
      title.find("scanlume manager") == std::string::npos) {
    return false;
  }
  const std::string className = text::toLowerAscii(windows.className(window));
  // When no class name can be had, the title alone decides; otherwise the class must contain the
  // browser's word, so that another program's window with a similar title is not taken.
  return className.empty() ||
         className.find(platform::kBrowserWindowClassWord) != std::string::npos;
}

std::optional<platform::WindowHandle> findManagerWindow(platform::WindowSystem& windows) {
  for (const platform::WindowHandle window : windows.topLevelWindows()) {
    if (isManagerWindow(windows, window)) return window;
  }
  return std::nullopt;
}

bool activateProcessWindow(platform::WindowSystem& windows, std::span<const pid_t> processes) {
  if (processes.empty()) return false;
  for (const platform::WindowHandle window : windows.topLevelWindows()) {
    const auto owner = windows.owningProcess(window);
    // Windows without a known owner are passed over. The first match in the system's order is
    // activated and ends the search.
    if (owner && std::ranges::find(processes, *owner) != processes.end()) {
      windows.activate(window, platform::WindowShow::restored);
      return true;
    }
  }
  return false;
}

// Returns true just when this call opened a window and saw its watch end. Activating another
// copy's window and every failure give false. With wait set, an existing window is watched as well
// before the call returns.
bool AppWindow::run(const std::string& startAddress, bool wait, std::stop_token stop) {
  if (auto existing = findManagerWindow(c_.windows)) {
    activate(*existing);
    c_.events.write(fmt::format("Existing Manager window activated: hwnd={}", *existing));
    if (wait) watch(*existing, stop);
    return false;
  }

  const auto uiDeadline = c_.clock.steadyNow() + kUIReadyLimit;
  while (!c_.probePage(startAddress, milliseconds(700))) {
    // The deadline is tested after a failed probe, so the page is asked at least once. A sleep
    // that returns false ends the wait early.
    if (c_.clock.steadyNow() >= uiDeadline || !c_.clock.sleepFor(kSearchStep, stop)) {
      failWith("Manager UI did not become ready before window start",
               "Не удалось запустить локальную страницу Corvel Manager.",
               fmt::format("локальная страница Manager не ответила за {}s", kUIReadyLimit.count()));
      return false;
    }
  }

  // Held until this call returns.
  auto mutex = platform::NamedMutex::acquire(windowMutexName());
  if (!mutex) {
    failWith("Manager window mutex failed", "Не удалось создать окно Corvel Manager.",
             mutex.error().message);
    return false;
  }
  // The mutex can exist before its owner's window does, since the owner still has to prepare the
  // profile and start the browser. Hence the wait of up to 20 seconds before the user is told of a
  // stuck process.
  if (mutex->existed()) {
    // Another copy is opening or showing the window.
    if (auto other = waitForManagerWindow(kOtherWindowLimit, stop)) {
      activate(*other);
      c_.events.write(fmt::format("Manager window activated after mutex wait: hwnd={}", *other));
      if (wait) watch(*other, stop);
      return false;
    }
    c_.events.write("Manager window mutex exists, but no visible window was found");
    c_.showError(
        "Corvel Manager уже запускается, но окно не появилось.\n\nЗакройте оставшийся процесс "
        "Manager в Диспетчере задач и запустите ярлык снова.");
    return false;
  }
  // A window may have appeared while this call waited for the page, after the first search.
  // Looking again under the mutex avoids opening a second one.
  if (auto appeared = findManagerWindow(c_.windows)) {
    activate(*appeared);
    if (wait) watch(*appeared, stop);
    return false;
  }
  // Called without the wait flag: a window opened here is watched in any case, because its profile
  // is removed after it closes. The mutex stays held all that time.
  return openWindow(startAddress, stop);
}

bool AppWindow::openWindow(const std::string& startAddress, std::stop_token stop) {
  auto program = c_.browser.find();
  if (!program) {
    failWith("Manager Edge application host lookup failed", "Не удалось открыть Corvel Manager.",
             program.error().message);
    return false;
  }
  // Browser processes left from an earlier run may still hold files of the profile, so they are
  // ended before the folder is deleted.
  c_.browser.endProfileProcesses(c_.profile);
  if (auto reset = resetProfileFolder(c_.profile, c_.clock); !reset) {
    failWith("Manager application profile failed",
             "Не удалось подготовить профиль окна Corvel Manager.", reset.error().message);
    return false;
  }

  // Every window loads a fresh page.
  const std::string launchAddress =
      fmt::format("{}&launch={}", startAddress, clock::unixNanos(c_.clock));
  c_.events.write(fmt::format("Manager application window starting: {}; profile={}", launchAddress,
                              c_.profile.string()));
  // Shared with the callback, which may run after this method has returned; a slot on the stack
  // would be gone by then.
  auto exit = std::make_shared<ExitSlot>();
  auto started = c_.browser.start(*program, launchAddress, c_.profile, [exit](std::string failure) {
    sync::Lock lock(exit->mutex);
    exit->failure = std::move(failure);
  });
  if (!started) {
    failWith("Manager application window failed to start", "Не удалось открыть Corvel Manager.",
             started.error().message);
    return false;
  }

  std::optional<platform::WindowHandle> window;
  bool exitSeen = false;
  const auto deadline = c_.clock.steadyNow() + kNewWindowLimit;
  // Searching goes on after the started process has exited, since a browser launcher may hand its
  // work to another process. The exit is logged once, with exitSeen keeping later rounds from
  // repeating it.
  while (!(window = findManagerWindow(c_.windows))) {
    if (!exitSeen) {
      sync::Lock lock(exit->mutex);
      if (exit->failure) {
        exitSeen = true;
        c_.events.write(fmt::format(
            "Manager application launcher completed before window detection: {}", *exit->failure));
      }
    }
    if (c_.clock.steadyNow() >= deadline || !c_.clock.sleepFor(kSearchStep, stop)) break;
  }
  if (!window) {
    // Ends a browser that started but showed no recognisable window, so none is left running on
    // the profile.
    c_.browser.endProfileProcesses(c_.profile);
    c_.events.write("Manager application window was not detected within 30 seconds");
    c_.showError("Не удалось открыть окно Corvel Manager.\n\nПодробности: " +
                 c_.events.path().string());
    return false;
  }

  activate(*window);
  c_.events.write(fmt::format("Manager application window opened: hwnd={}", *window));
  watch(*window, stop);
  c_.events.write(fmt::format("Manager application window closed: hwnd={}", *window));
  // Needed also when watch() returned because of a stop, with the window still open. The processes
  // go first, so that the folder can be deleted.
  c_.browser.endProfileProcesses(c_.profile);
  std::error_code ignored;
  // A failure here does no lasting harm: the next openWindow() clears the folder again, with
  // retries.
  fs::remove_all(c_.profile, ignored);
  return true;
}

std::optional<platform::WindowHandle> AppWindow::waitForManagerWindow(clock::Duration limit,
                                                                      std::stop_token stop) {
  const auto deadline = c_.clock.steadyNow() + limit;
  while (true) {
    // The search comes before the deadline test, so a window already there is found even with a
    // limit of zero.
    if (auto window = findManagerWindow(c_.windows)) return window;
    if (c_.clock.steadyNow() >= deadline || !c_.clock.sleepFor(kSearchStep, stop)) {
      return std::nullopt;
    }
  }
}

void AppWindow::activate(platform::WindowHandle window) {
  c_.windows.activate(window, platform::WindowShow::maximized);
}

void AppWindow::watch(platform::WindowHandle window, std::stop_token stop) {
  // A window that is destroyed, hidden or has lost the manager's title counts as closed.
  while (c_.windows.exists(window) && isManagerWindow(c_.windows, window) &&
         c_.clock.sleepFor(kWatchStep, stop)) {
  }
}

void AppWindow::failWith(std::string_view eventLine, std::string_view message,
                         std::string_view cause) {
  // The log gets the event line with the cause, the user the message with the same cause, so the
  // two can be matched.
  c_.events.write(fmt::format("{}: {}", eventLine, cause));
  c_.showError(fmt::format("{}\n\n{}", message, cause));
}

}  // namespace scanlume::manager
