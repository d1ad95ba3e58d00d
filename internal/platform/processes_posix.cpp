#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include "internal/files/files.h"
#include "internal/platform/proc_linux.h"
#include "internal/platform/processes.h"
#include "internal/text/ascii.h"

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

// Visits every process but this one whose program file is named `programName`, and ends those
// that `chosen` picks; the ids of the processes ended.
template <typename Choose>
std::vector<pid_t> endChosenProcesses(std::string_view programName, const Choose& chosen) {
  std::vector<pid_t> ended;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto pid = processIDOf(it->path());
    if (!pid || *pid == ::getpid()) continue;
    if (programFileName(it->path()) != programName) continue;
    if (chosen(it->path()) && ::kill(*pid, SIGKILL) == 0) ended.push_back(*pid);
  }
  return ended;
}

}  // namespace

std::vector<pid_t> endProcesses(std::string_view programName, std::string_view envName,
                                const BelongsByEnvironment& belongs) {
  return endChosenProcesses(programName, [&](const fs::path& process) {
    std::optional<std::string> value;
    return environmentValue(process, envName, value) &&
           belongs(value ? std::optional<std::string_view>(*value) : std::nullopt);
  });
}

std::vector<pid_t> endProcessesWithArgumentText(std::string_view programName,
                                                std::string_view text) {
  const std::string wanted = text::toLowerAscii(text);
  return endChosenProcesses(programName, [&](const fs::path& process) {
    auto commandLine = files::readFile(process / "cmdline");
    return commandLine && text::toLowerAscii(*commandLine).find(wanted) != std::string::npos;
  });
}

}  // namespace scanlume::platform
