// The MK500 terminal's programs as the helper meets them, started by the Remote API stand-in
// for each program start on the simulated terminal:
//   scanlume-mk500-sim --terminal <folder> --program <terminal path>
//                      [--command-line <text>] [--script <file>]
// Every program keeps its own program file open, shared with readers only, as a running
// program does. Ra500Durodod.exe started with --agent plays the agent: it takes its lock file
// without sharing, writes "Agent <version> started" to its log, and ends once the stop marker
// appears (the version is the "version=" value written in its program file). The script's
// agent line makes it slow or make it misbehave. Every program ends once the terminal is
// switched off (its poweroff file appears or its folder disappears).
//
// The program comes up in the background: the first process prints "ready <pid>" or
// "error <code>" on its standard output and ends, so the stand-in's program start returns
// once the program runs, as the terminal's does.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/mk500sim/script.h"
#include "testing/mk500sim/terminal_layout.h"

namespace {

namespace fs = std::filesystem;
namespace mk500 = scanlume::testing::mk500;

constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr std::string_view kAgentLock = "\\Application\\MK500Scanlume\\Ra500Durodod.agent.lock";
constexpr std::string_view kAgentLog = "\\Application\\MK500Scanlume\\Ra500Durodod.log";
constexpr std::string_view kAgentStop = "\\Application\\MK500Scanlume\\Ra500Durodod.stop";

struct Arguments {
  fs::path terminal;
  std::string program;
  std::optional<std::string> commandLine;
  std::string script;
};

std::optional<Arguments> readArguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--terminal") {
      out.terminal = argv[i + 1];
    } else if (key == "--program") {
      out.program = argv[i + 1];
    } else if (key == "--command-line") {
      out.commandLine = argv[i + 1];
    } else if (key == "--script") {
      out.script = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  if (out.terminal.empty() || out.program.empty()) return std::nullopt;
  return out;
}

void appendLine(const fs::path& file, std::string_view line, std::string_view end = "\n") {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << end;
}

class Program {
 public:
  Program(Arguments arguments, mk500::Script script)
      : args_(std::move(arguments)), script_(std::move(script)), state_{args_.terminal} {}

  // Comes up far enough to be counted as running; the code to report on failure.
  std::optional<int> start() {
    running_ = ::open(state_.running().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (running_ < 0 || ::flock(running_, LOCK_SH) != 0) return 5;
    image_ = ::open(local(args_.program).c_str(), O_RDONLY | O_CLOEXEC);
    if (image_ < 0) return 2;
    ::flock(image_, LOCK_SH | LOCK_NB);
    agent_ = asciiName() == "ra500durodod.exe" && args_.commandLine &&
             args_.commandLine->find("--agent") != std::string::npos;
    if (!agent_) return std::nullopt;
    version_ = readVersion();
    // A second agent starts like any program and ends at once when the lock is taken.
    if (script_.agent.lockDelayMs == 0 && !takeLock()) {
      lockLost_ = true;
    } else if (script_.agent.lockDelayMs == 0 && script_.agent.markerDelayMs == 0) {
      writeMarker();
    }
    return std::nullopt;
  }

  // Runs until switched off or, as the agent, told to stop.
  int run() {
    if (lockLost_) return 1;
    if (agent_ && script_.agent.lockDelayMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(script_.agent.lockDelayMs));
      if (!takeLock()) return 1;
    }
    if (agent_ && (script_.agent.lockDelayMs > 0 || script_.agent.markerDelayMs > 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(script_.agent.markerDelayMs));
      writeMarker();
    }
    while (true) {
      std::error_code ignored;
      if (!fs::is_directory(args_.terminal, ignored) || fs::exists(state_.powerOff(), ignored)) {
        return 0;
      }
      if (agent_ && !script_.agent.ignoreStop && fs::exists(local(kAgentStop), ignored)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script_.agent.stopDelayMs));
        appendLine(local(kAgentLog), "Agent " + version_ + " stopped", "\r\n");
        return 0;
      }
      std::this_thread::sleep_for(kPoll);
    }
  }

 private:
  fs::path local(std::string_view terminalPath) const {
    return mk500::localPath(args_.terminal, terminalPath);
  }

  std::string asciiName() const {
    const auto slash = args_.program.rfind('\\');
    return mk500::asciiLower(args_.program.substr(slash == std::string::npos ? 0 : slash + 1));
  }

  std::string readVersion() const {
    std::ifstream file(local(args_.program), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), {});
    const auto at = content.find("version=");
    if (at == std::string::npos) return "unknown";
    const auto begin = at + 8;
    const auto end = content.find_first_of(" \t\r\n", begin);
    return content.substr(begin, end == std::string::npos ? end : end - begin);
  }

  bool takeLock() {
    if (script_.agent.noLock) return true;
    lock_ = ::open(local(kAgentLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) == 0) return true;
    appendLine(local(kAgentLog), "Agent " + version_ + " could not take its lock", "\r\n");
    return false;
  }

  void writeMarker() {
    if (script_.agent.noMarker) return;
    appendLine(local(kAgentLog), "Agent " + version_ + " started", "\r\n");
  }

  Arguments args_;
  mk500::Script script_;
  mk500::SimulatorFolder state_;
  int running_ = -1;
  int image_ = -1;
  int lock_ = -1;
  bool agent_ = false;
  bool lockLost_ = false;
  std::string version_;
};

}  // namespace

int main(int argc, char** argv) {
  auto arguments = readArguments(argc, argv);
  if (!arguments) {
    std::printf("error 87\n");
    return 2;
  }
  const mk500::SimulatorFolder state{arguments->terminal};
  std::error_code ignored;
  fs::create_directories(state.folder(), ignored);
  appendLine(state.processes(),
             arguments->program +
                 (arguments->commandLine ? "\t" + *arguments->commandLine : std::string()));
  std::string error;
  auto script = mk500::readScript(arguments->script, error);
  if (!script) {
    appendLine(state.diagnostics(), error);
    std::printf("error 87\n");
    return 2;
  }
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    std::printf("error 8\n");
    return 1;
  }
  if (child > 0) return 0;
  ::setsid();
  Program program(*arguments, *script);
  if (auto code = program.start()) {
    std::printf("error %d\n", *code);
    return 1;
  }
  std::printf("ready %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the stand-in's reader sees the end of the answer
  return program.run();
}
