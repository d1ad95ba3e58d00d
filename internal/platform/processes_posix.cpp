#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>

#include "internal/files/files.h"
#include "internal/platform/processes.h"

namespace scanlume::platform {

bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

namespace fs = std::filesystem;

// The file name of the program a process runs; a program file replaced while it runs reads
// as "<name> (deleted)".
std::optional<std::string> programFileName(const fs::path& process) {
  std::error_code error;
  fs::path target = fs::read_symlink(process / "exe", error);
  if (error) return std::nullopt;
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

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

std::optional<pid_t> processID(const fs::path& entry) {
  const std::string name = entry.filename().string();
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<pid_t> endProcesses(std::string_view programName, std::string_view envName,
                                const BelongsByEnvironment& belongs) {
  std::vector<pid_t> ended;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto pid = processID(it->path());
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
