/*
 * Starts a program with posix_spawn and collects its output through a pipe shared by standard
 * output and standard error. A reader thread drains the pipe to its end, reaps the program, then
 * publishes output and exit status under a mutex. The calling thread waits for that result, the
 * time-out or a stop request; in the latter two cases it kills the process group and still waits
 * for the reader, so partial output is kept.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/errors/system_error.h"
#include "internal/platform/program_run.h"
#include "internal/platform/spawn_posix.h"
#include "internal/sync/mutex.h"

extern char** environ;

namespace scanlume::platform {

namespace {

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // Gives null for a number without a description; the text then carries the number itself.
    const char* name = ::sigdescr_np(WTERMSIG(status));
    return "signal: " + (name ? std::string(name) : std::to_string(WTERMSIG(status)));
  }
  return "exit status unknown";
}

}  // namespace

ProgramRun runProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments, clock::Clock& clock,
                      clock::Duration timeout, std::stop_token stop) {
  ProgramRun run;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    run.failure = systemError("pipe").message;
    return run;
  }
  // Its own process group, so that a kill at the time-out reaches what it started too.
  SpawnSetup setup(POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose close-on-exec, so the program keeps descriptors 1 and 2 but not
  // the pipe's own ends.
  posix_spawn_file_actions_adddup2(&setup.actions, pipe[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, pipe[1], 2);
  posix_spawnattr_setpgroup(&setup.attributes, 0);

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                    pointersTo(argv).data(), environ);
  ::close(pipe[1]);
  // posix_spawn returns its error number instead of setting errno, hence the explicit argument
  // below.
  if (started != 0) {
    ::close(pipe[0]);
    run.failure = systemError("fork/exec", program, started).message;
    return run;
  }

  sync::Mutex mu;
  std::condition_variable_any ended;
  bool done = false;
  int status = 0;
  std::jthread reader([&] {
    char buffer[16384];
    std::string output;
    for (;;) {
      const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    // Reaped after the output has ended, so a child still holding the pipe open keeps the run
    // unfinished.
    int waited = 0;
    while (::waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
    }
    sync::Lock lock(mu);
    run.output = std::move(output);
    status = waited;
    done = true;
    ended.notify_all();
  });

  sync::Lock lock(mu);
  const bool finished =
      clock.waitUntil(lock.native(), ended, clock.steadyNow() + timeout, stop, [&] { return done; });
  if (!finished) {
    ::kill(-pid, SIGKILL);
    // The kill closes the program's pipe ends, which lets the reader finish.
    ended.wait(lock.native(), [&] { return done; });
  }
  lock.unlock();
  reader.join();
  ::close(pipe[0]);
  // A stop request seen here takes precedence over the time-out.
  if (!finished && stop.stop_requested()) {
    run.failure = std::string(kCommandStopped);
    run.stopped = true;
  } else if (!finished) {
    run.failure = std::string(kCommandTimedOut);
    run.timedOut = true;
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    run.failure = exitText(status);
  }
  return run;
}

}  // namespace scanlume::platform
