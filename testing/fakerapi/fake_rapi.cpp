// A stand-in for the Windows CE Remote API library: the procedures the helper looks up, over a
// folder that plays the terminal's file system. Files held open without sharing by another
// party (a running program of the simulator, or another handle) refuse to be opened, deleted
// or moved with the sharing-violation code 32, as on the terminal: an open for reading shares
// a lock with other readers, every other open holds it alone. Programs started on the
// terminal run as the MK500 simulator. The behaviour script can make the session start fail
// or never answer and make single calls fail.
//
// A library of C procedures keeps its session in the process, as the real one does: the one
// state object below, guarded by one mutex.

#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/sync/mutex.h"
#include "testing/mk500sim/script.h"
#include "testing/mk500sim/terminal_layout.h"
#include "wince-helper/rapi/rapi_abi.h"

// Exports C procedures that carry out remote file and process calls on a local folder.
// CeRapiInitEx or CeRapiInit has to open the session first; path calls then go through resolve,
// which checks the session, converts the path, maps it under the root and lets the script inject a
// fault before the file system is touched. Read and write calls go through transfer, which finds
// the file by its handle instead. Every exported call holds the session's mutex until it returns,
// so calls run one at a time. Sharing rules rest on flock locks tied to the open descriptors, and
// error codes travel in errno.
#define FAKE_RAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace scanlume::wince::rapi;
namespace mk500 = scanlume::testing::mk500;
namespace fs = std::filesystem;

constexpr Hresult kOk = 0;
// The cast to a signed type makes the code negative, which is what the "< 0" tests on a start's
// outcome look for.
constexpr Hresult kFail = static_cast<Hresult>(0x80004005u);

struct OpenHandle {
  enum class Kind { file, process, thread };
  Kind kind = Kind::file;
  // Stays -1 for process and thread handles, which have nothing to close.
  int fd = -1;
  bool readable = false;
  bool writable = false;
  // Kept so that scripted faults can match reads and writes, which get a handle and no path.
  std::string terminalPath;
};

struct Session {
  scanlume::sync::Mutex mu;
  // True only after a start that connected; resolve refuses path calls while it is false.
  bool open GUARDED_BY(mu) = false;
  fs::path root GUARDED_BY(mu);
  std::string scriptFile GUARDED_BY(mu);
  // The session's own copy: scriptedFault counts its rules down in place, and the next start reads
  // the script afresh.
  mk500::Script script GUARDED_BY(mu);
  // An eventfd owned by the session, or -1. The caller of CeRapiInitEx sees the same descriptor as
  // a handle.
  int event GUARDED_BY(mu) = -1;
  std::map<std::uintptr_t, OpenHandle> handles GUARDED_BY(mu);
  // Not reset when a session ends, so a handle left over from an earlier session is not found
  // instead of naming a new file.
  std::uintptr_t nextHandle GUARDED_BY(mu) = 0x100;
};

Session& session() {
  static Session state;
  return state;
}

// Since errno is per thread and system calls overwrite it, the code has to be set after any
// clean-up such as close.
void setError(Dword code) {
  errno = static_cast<int>(code);
}

// Fails a call: the code becomes the thread's last error.
Bool failed(Dword code) {
  setError(code);
  return 0;
}

// Calls that return a handle signal failure with the invalid handle, not with 0 as the Bool calls
// do.
Handle failedHandle(Dword code) {
  setError(code);
  return invalidHandle();
}

// None for a null pointer and also for text that does not convert, such as a lone surrogate;
// callers cannot tell the two apart.
std::optional<std::string> utf8(const char16_t* text) {
  if (text == nullptr) return std::nullopt;
  size_t units = 0;
  while (text[units] != 0) ++units;
  iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Three bytes per unit always suffice: a single unit needs at most three, and a surrogate pair
  // needs four for its two units.
  std::string out(units * 3, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text));
  size_t inLeft = units * 2;
  char* put = out.data();
  size_t outLeft = out.size();
  const size_t done = iconv(converter, &in, &inLeft, &put, &outLeft);
  iconv_close(converter);
  if (done == static_cast<size_t>(-1)) return std::nullopt;
  // Cuts off the room left over. "Ж1" has 2 units and gets 6 bytes; it uses 3, outLeft is 3, and
  // the string shrinks to 3.
  out.resize(out.size() - outLeft);
  return out;
}

// Answers whether the script makes this call fail, counting the rule's skips and times.
std::optional<Dword> scriptedFault(Session& state, const std::string& op,
                                   const std::string& terminalPath) REQUIRES(state.mu) {
  // Only the call's path is lowered here; a rule's path is compared as stored, so it must already
  // be in lower case to match.
  const std::string path = mk500::asciiLower(terminalPath);
  for (mk500::FaultRule& rule : state.script.faults) {
    if (rule.op != op || rule.path != path || rule.times == 0) continue;
    // With skip 2 and times 1, the first two matching calls pass, the third fails and brings times
    // to 0, and the fourth passes again. A negative times is not counted down, so that rule goes
    // on failing calls. While one rule skips, a later rule may still match the same call.
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.times > 0) --rule.times;
    return rule.error;
  }
  return std::nullopt;
}

// The call's terminal path and its local file, or the error code to fail with.
struct Target {
  // The path as the caller spelled it, not lowered.
  std::string terminalPath;
  fs::path local;
};

// On none, `error` holds the code to fail with; otherwise it is left alone.
std::optional<Target> resolve(Session& state, const char16_t* path, const std::string& op,
                              Dword& error) REQUIRES(state.mu) {
  if (!state.open) {
    error = kErrorNotReady;
    return std::nullopt;
  }
  auto text = utf8(path);
  if (!text) {
    error = kErrorInvalidParameter;
    return std::nullopt;
  }
  fs::path local = mk500::localPath(state.root, *text);
  if (local.empty()) {
    error = kErrorInvalidName;
    return std::nullopt;
  }
  // Asked last, so a call refused for a closed session or a bad path does not use up a rule's
  // skips or times.
  if (auto fault = scriptedFault(state, op, *text)) {
    error = *fault;
    return std::nullopt;
  }
  return Target{*text, local};
}

// The code of a failed file-system call on a path: a missing file, or a missing folder on the
// way to it.
Dword missingCode(const fs::path& local) {
  std::error_code ignored;
  // For \a\b.txt the answer is "file not found" when folder \a exists, and "path not found" when
  // it is missing or is itself a file.
  return fs::is_directory(local.parent_path(), ignored) ? kErrorFileNotFound : kErrorPathNotFound;
}

// ENOENT does not tell which part of the path is absent, so missingCode looks at the parent
// folder. Must get errno's value from right after the failed call.
Dword errnoCode(int code, const fs::path& local) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return missingCode(local);
    case EEXIST:
      return kErrorAlreadyExists;
    case EISDIR:
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return kErrorInvalidParameter;
  }
}

// True when someone holds the file so that it may not be deleted or renamed.
bool heldByOthers(const fs::path& local) {
  // A flock belongs to one opening of the file, so this new descriptor conflicts even with handles
  // held by this same process. The exclusive request fails against shared locks as well.
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as free; the delete or rename that follows then reports
  // the actual error.
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

Handle addHandle(Session& state, OpenHandle handle) REQUIRES(state.mu) {
  const std::uintptr_t id = state.nextHandle++;
  state.handles.emplace(id, std::move(handle));
  return reinterpret_cast<Handle>(id);
}

OpenHandle processHandle(OpenHandle::Kind kind) {
  OpenHandle handle;
  handle.kind = kind;
  return handle;
}

// The kind must match as well, so a process handle passed to a read is refused. The pointer is
// good only until the entry is erased, hence the need for the mutex.
OpenHandle* findHandle(Session& state, Handle handle, OpenHandle::Kind kind)
    REQUIRES(state.mu) {
  auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (found == state.handles.end() || found->second.kind != kind) return nullptr;
  return &found->second;
}

// Reads or writes through an open file handle; `done` receives the count of bytes moved.
template <class Io>
Bool transfer(Handle file, bool writing, Dword* done, Io io) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  OpenHandle* handle = findHandle(state, file, OpenHandle::Kind::file);
  // A handle opened without the matching access fails as an invalid handle, before the script is
  // asked.
  if (handle == nullptr || !(writing ? handle->writable : handle->readable)) {
    return failed(kErrorInvalidHandle);
  }
  if (auto fault = scriptedFault(state, writing ? "write" : "read", handle->terminalPath)) {
    return failed(*fault);
  }
  ssize_t moved;
  // Repeats a call interrupted by a signal; the loop needs no body.
  while ((moved = io(handle->fd)) < 0 && errno == EINTR) {
  }
  if (moved < 0) return failed(kErrorAccessDenied);
  // Zero bytes at the end of a file is a success with a count of 0. A short write succeeds too, so
  // callers have to look at the count.
  if (done != nullptr) *done = static_cast<Dword>(moved);
  return 1;
}

// Closing the descriptors also releases their locks, so files held by the old session become free.
// Programs already started are not stopped.
void closeAll(Session& state) REQUIRES(state.mu) {
  for (auto& [id, handle] : state.handles) {
    if (handle.fd >= 0) ::close(handle.fd);
  }
  state.handles.clear();
  if (state.event >= 0) ::close(state.event);
  state.event = -1;
  state.open = false;
}

// Starts a session as the script says; the outcome of the connection goes to `result`.
Hresult startSession(Session& state, bool& signal, Hresult& result) REQUIRES(state.mu) {
  // Done before anything can fail, so a failed restart leaves no session open rather than the
  // previous one.
  closeAll(state);
  signal = true;
  result = kOk;
  const char* root = std::getenv(mk500::kTerminalSetting);
  const char* scriptFile = std::getenv(mk500::kScriptSetting);
  state.scriptFile = scriptFile != nullptr ? scriptFile : "";
  std::string error;
  auto script = mk500::readScript(state.scriptFile, error);
  if (!script) {
    ::fprintf(stderr, "fake rapi: %s\n", error.c_str());
    return kFail;
  }
  state.script = *script;
  std::error_code ignored;
  // No terminal folder: no device answers.
  if (root == nullptr || *root == '\0' || !fs::is_directory(root, ignored)) {
    // The start itself succeeds, but the event stays unset, so the caller's wait runs out.
    signal = false;
    return kOk;
  }
  state.root = root;
  // The script can break the start in three places: `fail` makes the call return the code,
  // `timeout` leaves the event unset, and `result` signals the event but hands over the code as
  // the connection's outcome.
  switch (state.script.init.mode) {
    case mk500::InitScript::Mode::connect:
      break;
    case mk500::InitScript::Mode::fail:
      return state.script.init.hresult;
    case mk500::InitScript::Mode::timeout:
      signal = false;
      break;
    case mk500::InitScript::Mode::result:
      result = state.script.init.hresult;
      break;
  }
  state.open = signal && result >= 0;
  return kOk;
}

// An explicit setting wins; otherwise the program is looked for beside the library that contains
// this very function, which dladdr finds by its address. The bare name is the last resort, and
// posix_spawn does not search PATH for it.
fs::path simulatorProgram() {
  if (const char* named = std::getenv(mk500::kSimulatorSetting); named && *named) return named;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&simulatorProgram), &info) != 0 && info.dli_fname) {
    return fs::path(info.dli_fname).parent_path() / std::string(mk500::kSimulatorProgram);
  }
  return std::string(mk500::kSimulatorProgram);
}

// Runs the program as the simulator; the simulator tells through its standard output once
// the program has come up ("ready <pid>") or why it could not ("error <code>").
std::optional<Dword> spawnSimulator(Session& state, const std::string& program,
                                    const std::optional<std::string>& commandLine, Dword& error)
    REQUIRES(state.mu) {
  const std::string simulator = simulatorProgram().string();
  std::vector<std::string> args{simulator, "--terminal", state.root.string(), "--program", program};
  // A null command line omits the option altogether, which differs from passing an empty one.
  if (commandLine) {
    args.insert(args.end(), {"--command-line", *commandLine});
  }
  if (!state.scriptFile.empty()) args.insert(args.end(), {"--script", state.scriptFile});
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which must not change from here until the
  // spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return error = kErrorNotReady, std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 survives the exec although the pipe is close-on-exec. Actions run in
  // the order added, so this has to precede the closing of everything from 3 up.
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = -1;
  const int spawned =
      ::posix_spawn(&child, simulator.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  std::string answer;
  if (spawned == 0) {
    char chunk[256];
    // Reads until every writer has closed the pipe, which can happen only because the parent
    // closed its own write end above.
    for (ssize_t got; (got = ::read(pipe[0], chunk, sizeof chunk)) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      answer.append(chunk, static_cast<size_t>(got));
    }
    int status = 0;
    // Reaps the spawned process, so that process must exit by itself for the call to return. The
    // id handed back is the one printed after "ready", not this child's.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(pipe[0]);
  unsigned long value = 0;
  // "ready 4211" returns 4211 and "error 5" fails with code 5. No usable answer, including a
  // failed spawn, counts as a file not found.
  if (::sscanf(answer.c_str(), "ready %lu", &value) == 1) return static_cast<Dword>(value);
  error = ::sscanf(answer.c_str(), "error %lu", &value) == 1 ? static_cast<Dword>(value)
                                                             : kErrorFileNotFound;
  return std::nullopt;
}

}  // namespace

#ifndef FAKE_RAPI_WITHOUT_INIT_EX
FAKE_RAPI_EXPORT Hresult CeRapiInitEx(RapiInit* init) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  // Checked before startSession, so a bad argument leaves a running session untouched.
  if (init == nullptr || init->size != kRapiInitSize) return static_cast<Hresult>(0x80070057u);
  bool signal = false;
  Hresult result = kOk;
  if (const Hresult started = startSession(state, signal, result); started < 0) return started;
  // Created even when no device answers, so the caller has something to wait on that never becomes
  // ready.
  state.event = ::eventfd(0, EFD_CLOEXEC);
  if (signal) {
    const std::uint64_t one = 1;
    if (::write(state.event, &one, sizeof one) != sizeof one) return kFail;
  }
  // The session keeps ownership: CeRapiUninit or the next start closes this descriptor, after
  // which the caller's handle is stale.
  init->event = reinterpret_cast<Handle>(static_cast<std::intptr_t>(state.event));
  init->result = result;
  return kOk;
}
#endif

// Without the extended start the call itself waits for the device; the stand-in cannot wait
// for one that never answers, so a session that would not connect fails at once.
FAKE_RAPI_EXPORT Hresult CeRapiInit() {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  bool signal = false;
  Hresult result = kOk;
  if (const Hresult started = startSession(state, signal, result); started < 0) return started;
  if (!signal) return kFail;
  // With no event to deliver it, the outcome of the connection becomes the return value.
  return result;
}

FAKE_RAPI_EXPORT Hresult CeRapiUninit() {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  closeAll(state);
  return kOk;
}

FAKE_RAPI_EXPORT Dword CeGetFileAttributes(const char16_t* path) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  Dword error = 0;
  auto target = resolve(state, path, "attributes", error);
  if (!target) return setError(error), kInvalidFileAttributes;
  struct stat info {};
  if (::stat(target->local.c_str(), &info) != 0) {
    return setError(errnoCode(errno, target->local)), kInvalidFileAttributes;
  }
  // Other attributes, such as read-only, are not reported.
  return S_ISDIR(info.st_mode) ? kFileAttributeDirectory : kFileAttributeNormal;
}

FAKE_RAPI_EXPORT Bool CeCreateDirectory(const char16_t* path, void*) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  Dword error = 0;
  auto target = resolve(state, path, "mkdir", error);
  if (!target) return failed(error);
  // Creates one level only: a missing parent gives "path not found", and a name already taken by a
  // file or folder gives "already exists".
  if (::mkdir(target->local.c_str(), 0755) != 0) return failed(errnoCode(errno, target->local));
  return 1;
}

FAKE_RAPI_EXPORT Handle CeCreateFile(const char16_t* path, Dword access, Dword shareMode, void*,
                                     Dword disposition, Dword, Handle) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  Dword error = 0;
  auto target = resolve(state, path, "open", error);
  if (!target) return failedHandle(error);
  const bool reading = (access & kGenericRead) != 0;
  const bool writing = (access & kGenericWrite) != 0;
  int flags = O_CLOEXEC | (reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY);
  if (disposition == kCreateAlways) {
    // O_TRUNC is left out on purpose of order: the file may be emptied only once its lock is won,
    // or a refused open would wipe a file someone else holds.
    flags |= O_CREAT;
  } else if (disposition != kOpenExisting) {
    return failedHandle(kErrorInvalidParameter);
  }
  const int fd = ::open(target->local.c_str(), flags, 0644);
  if (fd < 0) return failedHandle(errnoCode(errno, target->local));
  struct stat info {};
  // Linux opens a folder for reading without complaint, so folders have to be turned away here.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return failedHandle(kErrorAccessDenied);
  }
  // Two readers that both allow shared reading can hold the file together; a writer, or a reader
  // that does not share, then gets the sharing violation, and the same holds the other way round.
  const bool shared = !writing && (shareMode & kFileShareRead) != 0;
  if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    ::close(fd);
    return failedHandle(kErrorSharingViolation);
  }
  if (disposition == kCreateAlways && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return failedHandle(kErrorAccessDenied);
  }
  return addHandle(state, {OpenHandle::Kind::file, fd, reading, writing, target->terminalPath});
}

FAKE_RAPI_EXPORT Bool CeReadFile(Handle file, void* buffer, Dword toRead, Dword* read, void*) {
  return transfer(file, false, read, [&](int fd) { return ::read(fd, buffer, toRead); });
}

FAKE_RAPI_EXPORT Bool CeWriteFile(Handle file, const void* buffer, Dword toWrite, Dword* written,
                                  void*) {
  return transfer(file, true, written, [&](int fd) { return ::write(fd, buffer, toWrite); });
}

FAKE_RAPI_EXPORT Bool CeCloseHandle(Handle handle) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  // The entry is erased on the first close, so closing the same handle twice fails here.
  if (found == state.handles.end()) return failed(kErrorInvalidHandle);
  if (found->second.fd >= 0) ::close(found->second.fd);
  state.handles.erase(found);
  return 1;
}

FAKE_RAPI_EXPORT Bool CeDeleteFile(const char16_t* path) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  Dword error = 0;
  auto target = resolve(state, path, "delete", error);
  if (!target) return failed(error);
  std::error_code ignored;
  if (fs::is_directory(target->local, ignored)) return failed(kErrorAccessDenied);
  // Linux would unlink a locked file without objection; this check supplies the refusal.
  if (heldByOthers(target->local)) return failed(kErrorSharingViolation);
  if (::unlink(target->local.c_str()) != 0) return failed(errnoCode(errno, target->local));
  return 1;
}

FAKE_RAPI_EXPORT Bool CeMoveFile(const char16_t* from, const char16_t* to) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  Dword error = 0;
  auto source = resolve(state, from, "move", error);
  if (!source) return failed(error);
  // Each end has its own operation name, so a script can fail a move by its source or by its
  // destination. The source's rule is counted first, even if the destination is then refused.
  auto target = resolve(state, to, "move-to", error);
  if (!target) return failed(error);
  if (heldByOthers(source->local)) return failed(kErrorSharingViolation);
  // The terminal renames only to a free name.
  if (::renameat2(AT_FDCWD, source->local.c_str(), AT_FDCWD, target->local.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return failed(errno == EEXIST ? kErrorAlreadyExists : errnoCode(errno, source->local));
  }
  return 1;
}

FAKE_RAPI_EXPORT Bool CeCreateProcess(const char16_t* program, const char16_t* commandLine, void*,
                                      void*, Bool, Dword, void*, const char16_t*, void*,
                                      ProcessInformation* information) {
  Session& state = session();
  scanlume::sync::Lock lock(state.mu);
  Dword error = 0;
  auto target = resolve(state, program, "process", error);
  if (!target) return failed(error);
  std::error_code ignored;
  if (!fs::is_regular_file(target->local, ignored)) return failed(missingCode(target->local));
  // The mutex stays held until the simulator has answered and its first process has exited, so
  // other calls wait meanwhile.
  auto pid = spawnSimulator(state, target->terminalPath, utf8(commandLine), error);
  if (!pid) return failed(error);
  if (information != nullptr) {
    // Process and thread get separate handles, and the caller closes each. Both ids carry the one
    // number the simulator reported.
    information->process = addHandle(state, processHandle(OpenHandle::Kind::process));
    information->thread = addHandle(state, processHandle(OpenHandle::Kind::thread));
    information->processId = *pid;
    information->threadId = *pid;
  }
  return 1;
}
