#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/errors/system_error.h"
#include "internal/platform/child_process.h"
#include "internal/sync/mutex.h"
#include "internal/text/ascii.h"

extern char** environ;

namespace scanlume::platform {

namespace {

std::string_view nameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Between fork and exec only async-signal-safe calls: everything the child needs is prepared
// before. An exec failure sends its errno through `report`, which closes on a successful exec.
[[noreturn]] void becomeChild(const char* program, const char* folder, char* const* argv,
                              char* const* envp, int output, int report) {
  // A program starts as a freshly started one would: nothing blocked and every signal at its
  // default, whatever the starter ignores or blocks for itself. Handlers are reset by the exec;
  // ignored signals and the mask would survive it.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = 0;
  const int input = ::open("/dev/null", O_RDONLY);
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(output, STDERR_FILENO) < 0 || ::chdir(folder) != 0) {
    error = errno;
  } else {
    if (input > STDERR_FILENO) ::close(input);
    ::execve(program, argv, envp);
    error = errno;
  }
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

Environment processEnvironment() {
  Environment entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

Environment withVariable(Environment environment, std::string_view name, std::string_view value) {
  std::erase_if(environment, [&](const std::string& entry) {
    return text::equalsIgnoreAsciiCase(nameOf(entry), name);
  });
  std::string entry(name);
  entry += '=';
  entry += value;
  environment.push_back(std::move(entry));
  return environment;
}

std::string ExitStatus::text() const {
  if (code) return "exit code " + std::to_string(*code);
  return "signal " + std::to_string(signal);
}

ExitStatus ExitStatus::fromWaitStatus(int status) {
  ExitStatus exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Launch& launch) {
  const std::string program = launch.program.string();
  const std::string folder = launch.workingFolder.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : launch.environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return fail(systemError("pipe"));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(output[0]);
    ::close(output[1]);
    return fail(systemError("pipe", error));
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    becomeChild(program.c_str(), folder.c_str(), argv.data(), envp.data(), output[1], report[1]);
  }
  const int forkError = errno;
  ::close(output[1]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(output[0]);
    ::close(report[0]);
    return fail(systemError("fork", forkError));
  }

  int execError = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof execError)) {
    ::close(output[0]);
    ::waitpid(pid, nullptr, 0);
    return fail(systemMessage(execError), systemErrorKind(execError));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, output[0]));
}

ChildProcess::~ChildProcess() {
  closeOutput();
}

Result<size_t> ChildProcess::readOutput(std::span<char> buffer) {
  if (output_ < 0) return 0;
  for (;;) {
    const ssize_t got = ::read(output_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(systemError("read"));
  }
}

void ChildProcess::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

ExitStatus ChildProcess::wait() {
  // Wait without reaping, so that until the lock below is taken the id still names this
  // process and terminate() cannot hit another one.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  sync::Lock lock(mu_);
  if (reaped_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = ExitStatus::fromWaitStatus(status);
  return status_;
}

void ChildProcess::terminate() {
  sync::Lock lock(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace scanlume::platform
