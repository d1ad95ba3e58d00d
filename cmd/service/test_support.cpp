/*
 * Reads back what processes leave behind: the lines of a text file, the supervisor's log without
 * its times, and the state and parent that Linux shows for a process under /proc. Each call reads
 * afresh and keeps nothing, so a result may be out of date as soon as it returns. Failures give no
 * error: an unreadable file has no lines, and a process that cannot be read counts as gone.
 */
#include "cmd/service/test_support.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/service/service_log.h"
#include "internal/files/files.h"

namespace scanlume::service::testing {

namespace fs = std::filesystem;

std::vector<std::string> fileLines(const fs::path& path) {
  std::vector<std::string> lines;
  auto content = files::readFile(path);
  if (!content) return lines;
  std::string_view rest = *content;
  // A line end closes a line and opens no new one: "a\r\n\nb\n" gives "a", "" and "b", with no
  // empty line last.
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> serviceLogTexts(const fs::path& dataFolder) {
  std::vector<std::string> texts;
  // "YYYY-MM-DD hh:mm:ss " in front of every line
  constexpr size_t kTimeWidth = 20;
  for (const std::string& line : fileLines(dataFolder / kServiceLogName)) {
    // A line too short to hold the time is kept whole, since substr throws when it starts past the
    // end.
    texts.push_back(line.size() >= kTimeWidth ? line.substr(kTimeWidth) : line);
  }
  return texts;
}

namespace {

// The state letter and the parent of a process, from "<pid> (<name>) <state> <ppid> ...", whose
// name may hold blanks and parentheses; none when the process is gone.
std::optional<std::pair<char, pid_t>> stateAndParent(const fs::path& process) {
  std::ifstream stat(process / "stat");
  std::string content;
  if (!std::getline(stat, content)) return std::nullopt;
  // The last parenthesis ends the name: "7 (a) b) S 1" leaves " S 1", so state S and parent 1.
  const size_t close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(content.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return std::pair(state, parent);
}

}  // namespace

bool processGone(pid_t pid) {
  const auto found = stateAndParent(fs::path("/proc") / std::to_string(pid));
  // An ended process keeps its /proc entry, in state Z, until its parent reaps it.
  return !found || found->first == 'Z';
}

std::vector<ChildOf> runningChildrenOf(pid_t parent) {
  std::vector<ChildOf> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    // Entries such as "self" or "meminfo" do not start with a digit and are passed over.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const auto state = stateAndParent(it->path());
    // A process may end between the listing and this read; it is then left out.
    if (!state || state->second != parent || state->first == 'Z') continue;
    std::error_code unreadable;
    // When the link cannot be read the path is empty, and the child is still listed, with an empty
    // program name.
    const fs::path program = fs::read_symlink(it->path() / "exe", unreadable);
    found.push_back({pid, program.filename().string()});
  }
  return found;
}

}  // namespace scanlume::service::testing
