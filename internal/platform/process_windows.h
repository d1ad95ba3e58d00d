#pragma once

// A window system without a display, for a browser run headless: a program started for a page
// counts as that page's window once the page has been served to it, carries the page's title,
// and lives as long as its process. Nothing can be raised; activation is a no-op.
//
//   ProcessWindows windows;
//   windows.track(pid, "/?v=1.14.148&launch=17", "Corvel Manager");   // when the browser starts
//   windows.served("/?v=1.14.148&launch=17");                         // when the server served it

#include <map>
#include <set>
#include <string>

#include "internal/platform/window_system.h"
#include "internal/sync/mutex.h"

namespace scanlume::platform {

class ProcessWindows final : public WindowSystem {
 public:
  // A started program that will show the page at `target` (a request target: path and query).
  void track(pid_t process, std::string target, std::string title);
  // The page at `target` was served.
  void served(const std::string& target);

  std::vector<WindowHandle> topLevelWindows() override;
  bool exists(WindowHandle window) override;
  bool visible(WindowHandle window) override { return exists(window); }
  std::string title(WindowHandle window) override;
  std::string className(WindowHandle) override { return {}; }
  std::optional<pid_t> owningProcess(WindowHandle window) override;
  void activate(WindowHandle, WindowShow) override {}

 private:
  struct Program {
    std::string target;
    std::string title;
  };

  sync::Mutex mutex_;
  std::map<pid_t, Program> programs_ GUARDED_BY(mutex_);
  std::set<std::string> served_ GUARDED_BY(mutex_);
};

}  // namespace scanlume::platform
