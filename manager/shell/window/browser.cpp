/*
 * Starts the browser as a detached process on a profile folder, reports its end, and ends the
 * processes that still use that folder. start() puts the command line together, writes chromium's
 * preferences before the launch, and leaves the wait for the process to a background task that
 * calls `ended`. endProfileProcesses() later recognises the processes by the profile path that
 * start() placed in their arguments. The free functions build that command line and choose the
 * program from a list of candidate paths.
 */
#include "manager/shell/window/browser.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "internal/platform/child_process.h"
#include "internal/platform/detached_start.h"
#include "internal/platform/processes.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/shell/window/chromium_profile.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;

using std::chrono::milliseconds;

// The clock and the tasks are held by reference and must outlive this object. The waiting tasks
// use the object's clock through `this`, so the object in turn must outlive them.
class MachineBrowser final : public Browser {
 public:
  MachineBrowser(clock::Clock& clock, BackgroundTasks& tasks, MachineBrowserOptions options)
      : clock_(clock), tasks_(tasks), options_(std::move(options)) {}

  // The one configured path goes through the same filter as a list of candidates, so a blank
  // setting, a missing file and a folder all end as kBrowserNotFound.
  Result<fs::path> find() override {
    const auto found = startableCandidates({options_.program.string()});
    if (found.empty()) return fail(std::string(kBrowserNotFound), ErrorKind::notFound);
    return found.front();
  }

  Result<void> start(const fs::path& program, const std::string& launchAddress,
                     const fs::path& profile,
                     std::function<void(std::string failure)> ended) override {
    auto arguments = browserArguments(launchAddress, profile);
    std::ranges::move(chromiumArguments(::geteuid() == 0), std::back_inserter(arguments));
    // Without them chromium would only offer more: the window opens all the same.
    (void)writeChromiumPreferences(profile);
    if (options_.headless) {
      arguments.emplace_back("--headless");
      arguments.push_back(launchAddress);
    }
    auto pid = platform::startDetached({.program = program, .arguments = arguments});
    if (!pid) return std::unexpected(pid.error());
    // Called before the waiting task is handed over, so `started` is told of a process before
    // `ended` can be called for it.
    if (options_.started) options_.started(*pid, launchAddress);
    // A stop (the manager is ending) leaves the browser to itself, and `ended` uncalled.
    return tasks_.run([this, pid = *pid, ended = std::move(ended)](std::stop_token stop) {
      if (const auto exit = platform::waitForEnd(pid, std::move(stop), clock_)) {
        ended(exit->code == 0 ? "<nil>" : exit->text());
      }
    });
  }

  void endProfileProcesses(const fs::path& profile) override {
    // The processes run the program's own file, which the setting may reach through links.
    std::error_code error;
    const fs::path program = fs::canonical(options_.program, error);
    // Takes the name of the file a link leads to: a link "/usr/bin/a" to "/opt/b" gives "b". If
    // the path cannot be resolved, the configured path's own name is used.
    const std::string name = (error ? options_.program : program).filename();
    const auto ended = platform::endProcessesWithArgumentText(name, profile.string());
    // Their windows go with their connections to the display: wait a little for that, so the
    // next search does not meet a window that is about to go.
    const auto deadline = clock_.steadyNow() + std::chrono::seconds(2);
    // When no process was ended the condition is false at once and nothing sleeps. Otherwise the
    // loop looks every 50 ms and gives up after 2 seconds, even if a process still runs.
    while (std::ranges::any_of(ended, platform::processRuns) && clock_.steadyNow() < deadline) {
      clock_.sleepFor(milliseconds(50));
    }
  }

 private:
  clock::Clock& clock_;
  BackgroundTasks& tasks_;
  MachineBrowserOptions options_;
};

}  // namespace

std::unique_ptr<Browser> machineBrowser(clock::Clock& clock, BackgroundTasks& tasks,
                                        MachineBrowserOptions options) {
  return std::make_unique<MachineBrowser>(clock, tasks, std::move(options));
}

std::vector<std::string> browserArguments(std::string_view launchAddress,
                                          const fs::path& profile) {
  // Thirteen arguments in all: the two literals after "--disable-features=" join into one, since
  // the switch takes a single comma-separated list.
  std::vector<std::string> arguments{
      "--app=" + std::string(launchAddress),
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-session-crashed-bubble",
      "--disable-background-mode",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-extensions",
      "--disable-features=msEdgeSidebarV2,msEdgeShoppingAssistant,msEdgeCollections,"
      "msEdgeFollow,msEdgeWallet,msEdgeStartupBoost",
      "--new-window",
      "--start-maximized"};
  return arguments;
}

std::vector<std::string> edgeCandidates(const std::function<std::string(const char*)>& variable,
                                        const std::string& onSearchPath) {
  const fs::path edge = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  std::vector<std::string> candidates;
  for (const char* name : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    // With an empty variable the join leaves just the relative "Microsoft/Edge/..." path, so the
    // list keeps its length and order whatever is set.
    candidates.push_back((fs::path(variable(name)) / edge).string());
  }
  candidates.emplace_back(R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)");
  candidates.emplace_back(R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)");
  if (!onSearchPath.empty()) candidates.push_back(onSearchPath);
  return candidates;
}

std::vector<fs::path> startableCandidates(const std::vector<std::string>& candidates) {
  std::set<std::string> seen;
  std::vector<fs::path> kept;
  for (const std::string& candidate : candidates) {
    const std::string_view trimmed = text::trim(candidate);
    if (trimmed.empty()) continue;
    const fs::path path = fs::path(trimmed).lexically_normal();
    // Compared in lower case but kept as first written: "/A/./b" and then "/a/B" both become
    // "/a/b", and only "/A/b" goes on.
    if (!seen.insert(text::toLowerAscii(path.string())).second) continue;
    std::error_code error;
    // With the error argument a path that cannot be examined counts as missing instead of
    // throwing.
    if (fs::exists(path, error) && !fs::is_directory(path, error)) kept.push_back(path);
  }
  // Sorted as whole strings, because paths compare folder by folder, which would put "Program
  // Files" before "Program Files (x86)". As strings the space after "Files" sorts before the
  // slash, so the x86 copy comes first.
  std::ranges::sort(kept, {}, [](const fs::path& path) { return path.string(); });
  return kept;
}

}  // namespace scanlume::manager
