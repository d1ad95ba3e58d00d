/*
 * Uses process ids as window handles: a tracked process is a window once its target has been
 * served and for as long as it runs. Tracking must come before serving, because served() ignores a
 * target that no tracked program has. The mutex guards both collections and is released before any
 * call to exists() or processRuns().
 */
#include "internal/platform/process_windows.h"

#include "internal/platform/processes.h"
#include "internal/sync/mutex.h"

namespace scanlume::platform {

void ProcessWindows::track(pid_t process, std::string target, std::string title) {
  sync::Lock lock(mutex_);
  // Tracking an id again replaces its earlier entry.
  programs_[process] = {std::move(target), std::move(title)};
}

void ProcessWindows::served(const std::string& target) {
  sync::Lock lock(mutex_);
  for (const auto& [process, program] : programs_) {
    if (program.target == target) served_.insert(target);
  }
}

std::vector<WindowHandle> ProcessWindows::topLevelWindows() {
  std::vector<pid_t> processes;
  {
    // The ids are copied out first because exists() takes this same mutex.
    sync::Lock lock(mutex_);
    for (const auto& [process, program] : programs_) processes.push_back(process);
  }
  std::vector<WindowHandle> windows;
  for (const pid_t process : processes) {
    if (exists(static_cast<WindowHandle>(process))) windows.push_back(process);
  }
  return windows;
}

bool ProcessWindows::exists(WindowHandle window) {
  const auto process = static_cast<pid_t>(window);
  {
    sync::Lock lock(mutex_);
    const auto found = programs_.find(process);
    if (found == programs_.end() || !served_.contains(found->second.target)) return false;
  }
  return processRuns(process);
}

std::string ProcessWindows::title(WindowHandle window) {
  if (!exists(window)) return {};
  sync::Lock lock(mutex_);
  // Entries are never erased, so the one exists() found is still there after locking again.
  return programs_.at(static_cast<pid_t>(window)).title;
}

std::optional<pid_t> ProcessWindows::owningProcess(WindowHandle window) {
  if (!exists(window)) return std::nullopt;
  return static_cast<pid_t>(window);
}

}  // namespace scanlume::platform
