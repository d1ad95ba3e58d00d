// A child of the service supervisor, for tests. Named after the program file it was started as
// ("scanlume-connector", ...), it
//   - appends "<name> <pid>" to "children" in the folder named by SCANLUME_CONNECTOR_DATA,
//   - writes to standard output "<name> data=[<SCANLUME_CONNECTOR_DATA>] entries=<n>
//     cwd=[<working folder>] stdin=<eof|open>" (n: variables of that name in any letter case)
//     and to standard error "<name> on stderr",
//   - then follows "<name>.plan" in its working folder, when there is one:
//       exit <code> [after <n>]
//                           write "<name> bye" and end with that code; with "after", only
//                           once "children" holds n lines (so that the siblings started with
//                           it have recorded themselves before the supervisor ends them)
//       write <MiB>         write that much output in 4 KiB writes, then end with 0
//       write-until-refused write a line every 10 ms; once a write fails, append
//                           "<name> refused" to "children" and wait
//     and otherwise waits until it is ended.

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/platform/stop_requests.h"

extern char** environ;

namespace {

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

std::string childrenPath() {
  const char* data = std::getenv("SCANLUME_CONNECTOR_DATA");
  return data == nullptr ? std::string() : std::string(data) + "/children";
}

void record(const std::string& line) {
  const std::string path = childrenPath();
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  writeAll(fd, line + "\n");
  ::close(fd);
}

[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int, char** argv) {
  // As each program of the system does for itself: a closed output pipe fails the write.
  scanlume::platform::keepRunningOnBrokenPipe();
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  record(name + " " + std::to_string(::getpid()));

  int entries = 0;
  constexpr std::string_view kVariable = "SCANLUME_CONNECTOR_DATA=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (::strncasecmp(*entry, kVariable.data(), kVariable.size()) == 0) ++entries;
  }
  char input = 0;
  const bool inputEnded = ::read(STDIN_FILENO, &input, 1) == 0;
  const char* data = std::getenv("SCANLUME_CONNECTOR_DATA");
  std::ostringstream report;
  report << name << " data=[" << (data ? data : "") << "] entries=" << entries << " cwd=["
         << std::filesystem::current_path().string() << "] stdin=" << (inputEnded ? "eof" : "open")
         << "\n";
  writeAll(STDOUT_FILENO, report.str());
  writeAll(STDERR_FILENO, name + " on stderr\n");

  std::ifstream planFile(name + ".plan");
  std::string plan;
  long amount = 0;
  std::string after;
  long siblings = 0;
  planFile >> plan >> amount >> after >> siblings;
  if (plan == "exit") {
    // Bounded, so that a broken supervisor fails its test instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (after == "after" && std::chrono::steady_clock::now() < giveUp) {
      std::ifstream children(childrenPath());
      long lines = 0;
      for (std::string line; std::getline(children, line);) ++lines;
      if (lines >= siblings) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writeAll(STDOUT_FILENO, name + " bye\n");
    return static_cast<int>(amount);
  }
  if (plan == "write") {
    const std::string block(4096, 'x');
    for (long i = 0; i < amount * 256; ++i) {
      if (!writeAll(STDOUT_FILENO, block)) return 1;
    }
    return 0;
  }
  if (plan == "write-until-refused") {
    while (writeAll(STDOUT_FILENO, name + " still here\n")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    record(name + " refused");
  }
  waitForever();
}
