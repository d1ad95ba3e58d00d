/*
 * Starts and ends child programs, and learns about their sockets from /proc rather than by
 * connecting to them. Socket questions go through ownSockets(), which matches the kernel's tables
 * with the process's descriptors by inode. In ProgramUnderTest, status_ is filled once the child
 * is reaped, and the waiting and killing methods consult it through hasEnded(), so a process id is
 * not waited for or signalled after that.
 */
#include "testing/support/program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/support/eventually.h"

extern char** environ;

namespace scanlume::testsupport {
namespace {

namespace fs = std::filesystem;

// Compared as text, because entries keep the state column as the hexadecimal digits the kernel
// prints.
constexpr std::string_view kListenState = "0A";

struct SocketEntry {
  std::uint16_t port = 0;
  std::string state;
  // Of a listening socket: the connections made and not yet accepted.
  std::size_t backlog = 0;
  std::string inode;
};

// The sockets of one of the process's tables (/proc/<pid>/net/tcp, udp6 ...), whose lines read
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...".
std::vector<SocketEntry> socketTable(const fs::path& table) {
  std::vector<SocketEntry> entries;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    const std::size_t colon = local.rfind(':');
    const std::size_t queueColon = queues.find(':');
    if (colon == std::string::npos || queueColon == std::string::npos) continue;
    // Port and queue are hexadecimal: a local address "0100007F:1F90" gives port 8080, and queues
    // "00000000:00000003" give a backlog of 3, the part after the colon.
    entries.push_back(
        {.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
         .state = state,
         .backlog = std::stoul(queues.substr(queueColon + 1), nullptr, 16),
         .inode = inode});
  }
  return entries;
}

// The inodes of the sockets among the process's open descriptors ("socket:[<inode>]").
std::set<std::string> ownSocketInodes(const fs::path& process) {
  std::set<std::string> inodes;
  std::error_code error;
  for (fs::directory_iterator it(process / "fd", error), end; !error && it != end;
       it.increment(error)) {
    const std::string target = fs::read_symlink(it->path(), error).string();
    // The descriptor may have been closed since it was listed. The loop's increment sets error
    // anew before the condition tests it, so the scan goes on.
    if (error) continue;
    if (target.starts_with("socket:[") && target.ends_with("]")) {
      // "socket:[" is 8 characters and the closing bracket one more: "socket:[123]" has 12, which
      // leaves 3 for "123".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The process's own sockets in its tables `kind` and `kind`6.
std::vector<SocketEntry> ownSockets(pid_t pid, const std::string& kind) {
  // The tables under /proc/<pid>/net list the sockets of the whole network namespace, so other
  // processes' sockets have to be filtered out by inode.
  const fs::path process = fs::path("/proc") / std::to_string(pid);
  const std::set<std::string> own = ownSocketInodes(process);
  std::vector<SocketEntry> sockets;
  for (const std::string& table : {kind, kind + "6"}) {
    for (SocketEntry& entry : socketTable(process / "net" / table)) {
      if (own.contains(entry.inode)) sockets.push_back(std::move(entry));
    }
  }
  return sockets;
}

// The pointers lead into `texts`, which must outlive the list and stay unchanged; the closing null
// ends the array for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& unset) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    // Names in `set` are dropped here and appended below, so each appears once with the new value,
    // even when `unset` names it too.
    if (!set.contains(name) && std::ranges::find(unset, name) == unset.end()) {
      environment.emplace_back(text);
    }
  }
  for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
  return environment;
}

bool listensOn(pid_t pid, std::uint16_t port) {
  return std::ranges::any_of(ownSockets(pid, "tcp"), [&](const SocketEntry& socket) {
    return socket.port == port && socket.state == kListenState;
  });
}

std::size_t waitingConnections(pid_t pid, std::uint16_t port) {
  std::size_t waiting = 0;
  for (const SocketEntry& socket : ownSockets(pid, "tcp")) {
    if (socket.port == port && socket.state == kListenState) waiting += socket.backlog;
  }
  return waiting;
}

std::set<std::uint16_t> udpPortsOf(pid_t pid) {
  std::set<std::uint16_t> ports;
  for (const SocketEntry& socket : ownSockets(pid, "udp")) ports.insert(socket.port);
  return ports;
}

ProgramUnderTest::ProgramUnderTest(const std::string& path,
                                   const std::map<std::string, std::string>& env)
    : ProgramUnderTest(std::vector<std::string>{path}, environmentWith(env)) {}

ProgramUnderTest::ProgramUnderTest(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& envp) {
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = envp;
  const std::vector<char*> argumentList = pointers(arguments);
  const std::vector<char*> environmentList = pointers(environment);
  if (::posix_spawn(&pid_, arguments.front().c_str(), nullptr, nullptr, argumentList.data(),
                    environmentList.data()) != 0) {
    // With no valid id started() is false: hasEnded() then answers true, the waits return at once
    // without a status, and kill() does nothing.
    pid_ = -1;
  }
}

ProgramUnderTest::~ProgramUnderTest() {
  kill();
}

void ProgramUnderTest::reap() {
  // Once reaped, the id may belong to another process, so it is not waited for again. WNOHANG
  // makes waitpid return 0 while the child still runs.
  if (!started() || status_) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
}

bool ProgramUnderTest::hasEnded() {
  reap();
  return !started() || status_.has_value();
}

bool ProgramUnderTest::waitUntilListening(std::uint16_t port) {
  bool listening = false;
  // A loaded machine may take seconds to start a sanitized program; the wait's bound is far
  // beyond.
  eventually(
      [&] {
        // An early end stops the polling too, so the result is kept in `listening` instead of
        // being taken from eventually().
        if (hasEnded()) return true;
        return listening = listensOn(pid_, port);
      },
      kPatience, std::chrono::milliseconds(10));
  return listening;
}

std::optional<int> ProgramUnderTest::waitForEnd() {
  eventually([&] { return hasEnded(); }, kPatience, std::chrono::milliseconds(10));
  return status_;
}

std::optional<int> ProgramUnderTest::waitForExit() {
  const std::optional<int> status = waitForEnd();
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

bool ProgramUnderTest::endedBySignal() {
  const std::optional<int> status = waitForEnd();
  return status && WIFSIGNALED(*status);
}

void ProgramUnderTest::kill() {
  // A child that ends right after this check stays a zombie until the waitpid below, so its id
  // can't be reused and the signal can't hit another process.
  if (hasEnded()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Stored so that a later call, such as the destructor's, finds the program ended.
  status_ = status;
}

}  // namespace scanlume::testsupport
