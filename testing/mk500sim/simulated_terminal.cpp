/*
 * Builds a throw-away folder tree that stands for a docked terminal and publishes its place
 * through environment variables, which child processes inherit. Tests write and read terminal
 * files directly in that tree, while simulated programs run as separate processes and meet the
 * tests only through files: the script, the process list, the power-off marker and a lock file.
 * The folder has to outlive those programs, so tearing down first stops them and then deletes. The
 * process runner and the virtual clock share no state with the terminal.
 */
#include "internal/sync/mutex.h"
#include "testing/mk500sim/simulated_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace scanlume::testing::mk500 {

namespace {

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

SimulatedTerminal::SimulatedTerminal() {
  // mkdtemp replaces the six X characters in place, so the string holds the real folder name only
  // after the call.
  std::string pattern = (fs::temp_directory_path() / "mk500sim.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;
  root_ = base_ / "terminal";
  scratch_ = base_ / "computer";
  script_ = base_ / "script";
  fs::create_directories(root_);
  fs::create_directories(scratch_);
  setScript("");
  ::setenv(kTerminalSetting, root_.c_str(), 1);
  ::setenv(kScriptSetting, script_.c_str(), 1);
}

SimulatedTerminal::~SimulatedTerminal() {
  // Must come before the removal: with the folder gone, switching off would return at once without
  // waiting for the programs.
  switchOff();
  std::error_code ignored;
  fs::remove_all(base_, ignored);
  ::unsetenv(kTerminalSetting);
  ::unsetenv(kScriptSetting);
}

fs::path SimulatedTerminal::local(std::string_view terminalPath) const {
  return localPath(root_, terminalPath);
}

void SimulatedTerminal::put(std::string_view terminalPath, std::string_view content) const {
  const fs::path file = local(terminalPath);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

std::optional<std::string> SimulatedTerminal::get(std::string_view terminalPath) const {
  const fs::path file = local(terminalPath);
  // A folder or a missing file gives nothing, while an empty file gives an empty string.
  if (!fs::is_regular_file(file)) return std::nullopt;
  return slurp(file);
}

bool SimulatedTerminal::exists(std::string_view terminalPath) const {
  return fs::exists(local(terminalPath));
}

// A simulated program reads the script once, at its start, so a new text does not reach programs
// already running.
void SimulatedTerminal::setScript(std::string_view text) const {
  std::ofstream(script_, std::ios::binary | std::ios::trunc) << text;
}

// Only the setting changes; root_ still names the real tree, so its files stay readable and
// switching off still works.
void SimulatedTerminal::undock() const {
  ::setenv(kTerminalSetting, (base_ / "no-terminal").c_str(), 1);
}

std::vector<std::string> SimulatedTerminal::processes() const {
  std::vector<std::string> lines;
  std::ifstream in(SimulatorFolder{root_}.processes());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> SimulatedTerminal::files() const {
  std::map<std::string, std::string> out;
  const fs::path own = SimulatorFolder{root_}.folder();
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == own) {
      // Without this the iterator would go on into the simulator's own folder and list its logs
      // and locks as terminal files.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string terminalPath;
    // Rebuilds the terminal path name by name: root/Application/a.txt becomes \Application\a.txt.
    for (const auto& name : fs::relative(it->path(), root_)) terminalPath += "\\" + name.string();
    out[terminalPath] = slurp(it->path());
  }
  return out;
}

void SimulatedTerminal::switchOff() const { switchOffTerminal(root_); }

void switchOffTerminal(const fs::path& root) {
  const SimulatorFolder state{root};
  if (!fs::exists(state.folder())) return;
  // The marker goes first, since the exclusive lock below is granted only after the programs have
  // seen it and dropped their shared locks. It is removed last, or programs started later would
  // end at once.
  std::ofstream(state.powerOff()) << "off\n";
  // Every running program holds the running file shared until it ends.
  const int fd = ::open(state.running().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  ::close(fd);
  fs::remove(state.powerOff());
}

ProgramRun runProgram(const fs::path& program, const std::vector<std::string>& arguments) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into args, which must not grow or go away before execv.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  // Both pipes are polled together, because a child blocked on one full pipe would never finish
  // the other.
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come without POLLIN, so any event leads to a read, which then returns 0 at
      // the end.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(streams[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        texts[i]->append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(streams[i].fd);
        // poll skips negative descriptors, so the finished stream stays in the array unnoticed.
        streams[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137; one whose execv failed gives 127.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

QuickClock::QuickClock(double realShare)
    : realShare_(realShare), start_(std::chrono::system_clock::now()) {}

clock::SystemTime QuickClock::now() const {
  sync::Lock lock(mu_);
  return start_ +
         std::chrono::duration_cast<clock::SystemTime::duration>(steady_.time_since_epoch());
}

clock::SteadyTime QuickClock::steadyNow() const {
  sync::Lock lock(mu_);
  return steady_;
}

bool QuickClock::sleepUntil(clock::SteadyTime deadline, std::stop_token) {
  clock::Duration length;
  {
    sync::Lock lock(mu_);
    // A deadline already past gives zero, so virtual time never runs backwards. With a share of
    // 0.05, a 60 s sleep takes 3 s of real time, spent after the mutex is released so that other
    // threads can read the clock.
    length = deadline > steady_ ? deadline - steady_ : clock::Duration::zero();
    steady_ += length;
  }
  if (realShare_ > 0) {
    std::this_thread::sleep_for(std::chrono::duration_cast<clock::Duration>(length * realShare_));
  }
  return true;
}

bool QuickClock::waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&,
                           clock::SteadyTime deadline, std::stop_token stop,
                           const std::function<bool()>& ready) {
  // Notifications do not shorten the wait: unless the condition already holds, time jumps to the
  // deadline and the condition is asked once more.
  if (!ready()) sleepUntil(deadline, stop);
  return ready();
}

clock::Duration QuickClock::slept() const {
  sync::Lock lock(mu_);
  // steady_ starts at its epoch, so its distance from there is the total slept.
  return steady_.time_since_epoch();
}

}  // namespace scanlume::testing::mk500
