#include "cmd/manager-core/front/held_start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "testing/support/program.h"

namespace scanlume::testsupport {
namespace {

// The child's own exit statuses when it may not be traced (EPERM), or tracing fails otherwise.
constexpr int kNotTraceable = 126;
constexpr int kTraceFailed = 125;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (std::string& text : texts) list.push_back(text.data());
  list.push_back(nullptr);
  return list;
}

// The family and port of the address a bind names, read from the traced program's memory.
bool namesPort(pid_t pid, std::uint64_t address, std::uint16_t port) {
  errno = 0;
  const long head = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address), nullptr);
  if (errno != 0) return false;
  // sa_family, then the port in network order, in both IPv4 and IPv6 addresses.
  sa_family_t family = 0;
  in_port_t bound = 0;
  std::memcpy(&family, &head, sizeof family);
  std::memcpy(&bound, reinterpret_cast<const char*>(&head) + 2, sizeof bound);
  return (family == AF_INET || family == AF_INET6) && ntohs(bound) == port;
}

}  // namespace

HeldStart::HeldStart(const std::string& path, const std::map<std::string, std::string>& env,
                     std::uint16_t port, At at) {
  // Built before the fork: between fork and exec a threaded process may call only what is
  // async-signal-safe.
  std::vector<std::string> arguments{path};
  std::vector<std::string> environment = environmentWith(env);
  const std::vector<char*> argumentList = pointers(arguments);
  const std::vector<char*> environmentList = pointers(environment);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      ::_exit(errno == EPERM ? kNotTraceable : kTraceFailed);
    }
    ::execve(argumentList[0], argumentList.data(), environmentList.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    why_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
    reaped_ = true;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    traceRefused_ = code == kNotTraceable;
    why_ = traceRefused_             ? "tracing a child is not allowed here"
           : code == kTraceFailed ? "the child could not ask to be traced"
                                  : "the program did not start";
    return;
  }
  // The program dies with this process rather than stay stopped.
  if (::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    traceFailed("ptrace options");
    return;
  }
  runTo(port, at);
}

void HeldStart::traceFailed(const char* call) {
  traceRefused_ = errno == EPERM;
  why_ = std::string(call) + ": " + std::strerror(errno);
}

void HeldStart::runTo(std::uint16_t port, At at) {
  // The socket of a bind of the port under way, and the one whose bind succeeded.
  std::optional<std::uint64_t> binding;
  std::optional<std::uint64_t> bound;
  // The call at whose return the program is to be held is under way.
  bool inHeldCall = false;
  int pass = 0;  // a signal the program is to receive
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass) != 0) {
      traceFailed("ptrace");
      return;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
      why_ = std::string("waitpid: ") + std::strerror(errno);
      return;
    }
    if (!WIFSTOPPED(status)) {
      reaped_ = true;
      why_ = at == At::bind ? "the program ended before it bound the port"
                            : "the program ended before it listened on the port";
      return;
    }
    pass = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) {
      traceFailed("ptrace syscall info");
      return;
    }
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      const bool bindOfPort =
          info.entry.nr == SYS_bind && namesPort(pid_, info.entry.args[1], port);
      binding = bindOfPort ? std::optional(info.entry.args[0]) : std::nullopt;
      inHeldCall = at == At::bind ? bindOfPort
                                  : info.entry.nr == SYS_listen && info.entry.args[0] == bound;
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && (binding || inHeldCall)) {
      if (info.exit.is_error != 0) {
        portTaken_ = binding.has_value();
        why_ = binding ? "the program could not bind the port"
                       : "the program could not listen on the port";
        return;
      }
      held_ = inHeldCall;
      if (held_) return;
      bound = binding;
      binding.reset();
    }
  }
}

bool HeldStart::detach() {
  if (!held_) return false;
  held_ = false;
  return ::ptrace(PTRACE_DETACH, pid_, nullptr, 0) == 0;
}

void HeldStart::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
}

HeldStart::~HeldStart() {
  kill();
}

}  // namespace scanlume::testsupport
