/*
 * Picks one of three ways to show the page and builds the app window on it. Process mode pairs a
 * headless browser with a window system that tracks processes; otherwise a display that connects
 * gets the ordinary browser; failing that, no app window exists and app() returns null.
 */
#include "manager/shell/startup/window_choice.h"

#include "internal/log/log.h"
#include "manager/shell/startup/probes.h"
#include "manager/shell/window/error_notice.h"

namespace scanlume::manager {

namespace {

// The page's title, which its window carries.
constexpr std::string_view kPageTitle = "Corvel Manager";

// The request target of an absolute address: "/?v=1" of "http://127.0.0.1:8097/?v=1".
std::string targetOf(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t path = address.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return path == std::string_view::npos ? "/" : std::string(address.substr(path));
}

}  // namespace

WindowChoice::WindowChoice(EventLog& events, clock::Clock& clock,
                           const std::filesystem::path& dataFolder, BackgroundTasks& tasks,
                           const WindowSettings& settings) {
  if (settings.mode == "process") {
    auto headless = std::make_unique<platform::ProcessWindows>();
    // The plain pointer stays valid when ownership moves into windows_ below, since the object
    // itself stays where it is.
    headless_ = headless.get();
    browser_ =
        machineBrowser(clock, tasks,
                       {.program = settings.browser,
                        .headless = true,
                        .started = [windows = headless_](pid_t process, const std::string& launch) {
                          windows->track(process, targetOf(launch), std::string(kPageTitle));
                        }});
    windows_ = std::move(headless);
  } else if (auto display = platform::connectDisplay()) {
    windows_ = std::move(*display);
    browser_ = machineBrowser(clock, tasks, {.program = settings.browser});
  } else {
    log::line("window: none ({})", display.error().message);
    return;
  }
  // Both pointers are set on each path that gets here.
  app_.emplace(AppWindowContext{
      .windows = *windows_,
      .browser = *browser_,
      .events = events,
      .clock = clock,
      .probePage = probeManagerPage,
      .showError = [notifier = settings.notifier](
                       const std::string& text) { showErrorNotice(notifier, text); },
      .profile = appProfileFolder(dataFolder)});
}

bool WindowChoice::activateProcessWindow(std::span<const pid_t> processes) {
  return windows_ && manager::activateProcessWindow(*windows_, processes);
}

httpserver::Handler WindowChoice::watching(httpserver::Handler handler) {
  if (headless_ == nullptr) return handler;
  return [handler = std::move(handler), windows = headless_](httpserver::Request& request,
                                                             httpserver::ResponseWriter& w) {
    // The page is handled first, so the window hears of a target after its handler has returned.
    handler(request, w);
    windows->served(request.target);
  };
}

}  // namespace scanlume::manager
