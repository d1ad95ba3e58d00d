#pragma once

// The browser that shows the manager's page in an app window (no address bar, a profile of its
// own): finding it, starting it, and ending the processes of its profile. On Windows this is
// Microsoft Edge; here a setting names the program, by default Debian's chromium, which takes
// the same arguments.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/settings/settings.h"
#include "manager/shell/data/background_tasks.h"

namespace scanlume::manager {

// The browser program started for the window.
inline constexpr settings::Setting kBrowserProgram{"SCANLUME_MANAGER_BROWSER", "/usr/bin/chromium"};

// findEdge's failure.
inline constexpr std::string_view kBrowserNotFound =
    "Microsoft Edge не найден; установите или восстановите Microsoft Edge";

class Browser {
 public:
  virtual ~Browser() = default;

  // The program to start; kBrowserNotFound when there is none.
  virtual Result<std::filesystem::path> find() = 0;
  // Starts it on the launch address with the profile folder (browserArguments, never through a
  // shell) and the manager's environment. `ended` is called once, on a thread of its own, when
  // the started process ends: with "<nil>" after a clean exit, else the exit's failure; never
  // once the manager is ending.
  virtual Result<void> start(const std::filesystem::path& program, const std::string& launchAddress,
                             const std::filesystem::path& profile,
                             std::function<void(std::string failure)> ended) = 0;
  // Ends the browser's processes whose command line names the profile folder.
  virtual void endProfileProcesses(const std::filesystem::path& profile) = 0;
};

struct MachineBrowserOptions {
  // The browser program (kBrowserProgram, read once at the start).
  std::filesystem::path program = kBrowserProgram.value();
  // Without a display: the browser runs headless, and loads the launch address as a page
  // (headless chromium opens no app window).
  bool headless = false;
  // Told of each started browser process and its launch address.
  std::function<void(pid_t process, const std::string& launchAddress)> started{};
};

// The machine's browser (kBrowserProgram). Its waits for ended processes run on `clock`, each a
// task of `tasks`.
std::unique_ptr<Browser> machineBrowser(clock::Clock& clock, BackgroundTasks& tasks,
                                        MachineBrowserOptions options = {});

// The browser's command line after the program: the app window on the launch address, the
// profile folder, and the switches that keep the window plain and the browser quiet. Chromium
// gets its own further arguments and preferences (chromium_profile.h).
std::vector<std::string> browserArguments(std::string_view launchAddress,
                                          const std::filesystem::path& profile);

// Windows' places of Edge, in the order looked at: under %ProgramFiles(x86)%, %ProgramFiles%
// and %LOCALAPPDATA% (a relative path when the variable is empty), the two fixed folders, and
// "msedge.exe" as found on the search path when it is (`onSearchPath`, none otherwise).
std::vector<std::string> edgeCandidates(const std::function<std::string(const char*)>& variable,
                                        const std::string& onSearchPath);

// The candidates that can be started: each trimmed (empty ones skipped) and cleaned as a path,
// the first of those equal ignoring letter case kept, only existing files (no folders), sorted
// by their bytes. findEdge takes the first.
std::vector<std::filesystem::path> startableCandidates(const std::vector<std::string>& candidates);

}  // namespace scanlume::manager
