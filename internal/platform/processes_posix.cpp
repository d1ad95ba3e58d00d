#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include "internal/files/files.h"
#include "internal/platform/proc_linux.h"
#include "internal/platform/processes.h"

namespace scanlume::platform {

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

namespace fs = std::filesystem;

// The value of one variable in a process's environment as it was when the process started.
// nullopt in `found` when the process has no such variable.
bool environmentValue(const fs::path& process, std::string_view name,
                      std::optional<std::string>& found) {
  auto environ = files::readFile(process / "environ");
  if (!environ) return false;
  std::string_view rest = *environ;
  found.reset();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      found = std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

std::vector<pid_t> endProcesses(std::string_view programName, std::string_view envName,
                                const BelongsByEnvironment& belongs) {
  std::vector<pid_t> ended;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto pid = processIDOf(it->path());
    if (!pid || *pid == ::getpid()) continue;
    if (programFileName(it->path()) != programName) continue;
    std::optional<std::string> value;
    if (!environmentValue(it->path(), envName, value)) continue;
    if (!belongs(value ? std::optional<std::string_view>(*value) : std::nullopt)) continue;
    if (::kill(*pid, SIGKILL) == 0) ended.push_back(*pid);
  }
  return ended;
}

}  // namespace scanlume::platform
