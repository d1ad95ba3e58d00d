#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/detached_start.h"
#include "internal/platform/shell_open.h"
#include "internal/platform/spawn_posix.h"
#include "internal/platform/window_system.h"
#include "internal/text/text.h"

namespace scanlume::platform {

namespace {

// A program found on PATH when its name has no folder, as a shell would find it.
std::string located(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return program;
}

Result<void> startWith(const settings::Setting& opener, const std::string& argument) {
  auto started = startDetached({.program = located(opener.value()), .arguments = {argument}});
  if (!started) return std::unexpected(started.error());
  reapWhenEnded(*started);
  return {};
}

struct PickerRun {
  std::string output;
  std::string errors;
  int exitStatus = 0;  // when it ended by itself
  std::optional<std::string> failure;
};

// Runs the picker to its end with its standard output and standard error apart.
PickerRun runPicker(const std::string& program, const std::vector<std::string>& arguments,
                    const Environment& environment) {
  PickerRun run;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  pid_t pid = -1;
  int started = 0;
  {
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> entries = environment;
    started = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                            pointersTo(argv).data(), pointersTo(entries).data());
  }
  ::close(out[1]);
  ::close(err[1]);
  if (started != 0) {
    ::close(out[0]);
    ::close(err[0]);
    run.failure = "fork/exec " + program + ": " + std::strerror(started);
    return run;
  }
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.output, &run.errors};
  for (int open = 2; open > 0;) {
    if (::poll(streams, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& stream : streams) {
    if (stream.fd >= 0) ::close(stream.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) {
    run.failure = "signal: " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0) {
    run.exitStatus = WEXITSTATUS(status);
    run.failure = "exit status " + std::to_string(run.exitStatus);
  }
  return run;
}

// The desktop's language for messages, as glibc picks it: LC_ALL, else LC_MESSAGES, else LANG.
std::string desktopMessagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The dialog runs in C.UTF-8 whatever the manager's own locale, as the Windows one's characters
// are UTF-8: under C zenity refuses the Cyrillic title, under a single-byte code page it would
// write the chosen path in that code page where the route reads UTF-8, and under a locale the
// machine lacks (a desktop's ru_RU.UTF-8 where only C.UTF-8 is installed) glibc drops the whole
// locale and it would be C again. Its words still come in the desktop's language: gettext takes
// them from LANGUAGE, which names the desktop's messages locale, or the desktop's own list of
// languages, which gettext reads only where that locale is not C.
Environment pickerEnvironment(const std::string& initialFolder) {
  Environment environment =
      withVariable(processEnvironment(), "CORVEL_MANAGER_PICKER_INITIAL", initialFolder);
  std::erase_if(environment,
                [](const std::string& entry) { return entry.starts_with("LANGUAGE="); });
  if (const std::string messages = desktopMessagesLocale();
      !messages.empty() && messages != "C" && messages != "POSIX") {
    const char* languages = std::getenv("LANGUAGE");
    environment = withVariable(std::move(environment), "LANGUAGE",
                               languages != nullptr && *languages != '\0' ? languages : messages);
  }
  return withVariable(std::move(environment), "LC_ALL", "C.UTF-8");
}

}  // namespace

Result<void> openInBrowser(const std::string& url) {
  return startWith(kURLOpener, url);
}

Result<void> openInTextEditor(const std::string& path) {
  return startWith(kTextOpener, path);
}

Result<void> openInFolderViewer(const std::string& path) {
  return startWith(kFolderOpener, path);
}

Result<FolderChoice> pickFolder(const std::string& initialFolder) {
  std::vector<std::string> arguments = {"--file-selection", "--directory",
                                        "--title=" + std::string(kFolderPickerTitle)};
  // A folder that does not exist leaves the dialog at its own default place. The trailing
  // slash opens the dialog inside the folder rather than at its parent with it selected.
  std::error_code ignored;
  if (!initialFolder.empty() && std::filesystem::is_directory(initialFolder, ignored)) {
    arguments.push_back("--filename=" + initialFolder +
                        (initialFolder.ends_with('/') ? "" : "/"));
  }
  const PickerRun run =
      runPicker(located(kFolderPicker.value()), arguments, pickerEnvironment(initialFolder));
  if (run.exitStatus == kFolderPickerCancelled) {
    // zenity ends so too when it cannot open its display, or loses it: a Cancel needs a dialog
    // that could show.
    if (auto display = connectDisplay(); !display) {
      return fail(std::string(kFolderDialogNotShown) + display.error().message,
                  ErrorKind::unavailable);
    }
    return FolderChoice{.path = {}, .cancelled = true};
  }
  if (run.failure) {
    const std::string_view errors = text::trim(run.errors);
    return fail(errors.empty() ? *run.failure : std::string(errors));
  }
  FolderChoice choice;
  choice.path = std::string(text::trim(run.output));
  choice.cancelled = choice.path.empty();
  return choice;
}

}  // namespace scanlume::platform
