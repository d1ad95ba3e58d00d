/*
 * Answers shell commands and port-forward requests by reading and changing the fake device's
 * state. storageCommand() and remoteScreenCommand() recognise a command by its leading words and
 * return nullopt for one that is not theirs. forward() binds the local port itself, then forks a
 * child that serves it in serveForward(), and records the child's pid in a file named after the
 * port. That file is how a later call finds the process to stop, and the folder holding it doubles
 * as the child's sign to keep running.
 */
#include "testing/fakeadb/remote_screen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace scanlume::fakeadb {
namespace {

constexpr std::string_view kDroidVnc = "net.christianbeier.droidvnc_ng";
// A forward nobody removes ends by itself after this long, or as soon as the test's state
// folder is gone.
constexpr auto kForwardLifetime = std::chrono::minutes(5);

// The size test must come first: std::equal reads as many words as the prefix has.
bool startsWith(const Words& words, std::initializer_list<std::string_view> prefix) {
  return words.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

// The word after the first occurrence of `name`. The loop stops one short of the end, so a flag in
// last place has no value and gives an empty string.
std::string option(const Words& words, const std::string& name) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == name) return words[i + 1];
  }
  return {};
}

// The value of a typed extra ("--ei key value").
std::string extraValue(const Words& words, const std::string& type, const std::string& key) {
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] == type && words[i + 1] == key) return words[i + 2];
  }
  return {};
}

// A removed or disabled package counts as not installed here, while appops() goes by the name
// alone.
bool installed(const Device& device, std::string_view name) {
  const auto packages = device.packages();
  return std::any_of(packages.begin(), packages.end(),
                     [&](const Package& p) { return p.name == name && !p.removed && !p.disabled; });
}

// Gives an empty string when the device has no log file.
std::string deviceLog(const Device& device) {
  std::ifstream in(device.folder() / "logcat");
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// "appops set|get <package> <op> [mode]" after the program words.
Outcome appops(const Device& device, const Words& words, std::size_t verbAt) {
  // `verbAt` is the index of "set" or "get". "cmd appops get p op" has it at 2 and needs 5 words;
  // "appops get p op" has it at 1 and needs 4.
  if (words.size() < verbAt + 3) return failed("Error: bad arguments\n", 255);
  const std::string& verb = words[verbAt];
  const std::string& package = words[verbAt + 1];
  const std::string& op = words[verbAt + 2];
  const auto packages = device.packages();
  if (std::none_of(packages.begin(), packages.end(),
                   [&](const Package& p) { return p.name == package; })) {
    return failed("Error: No UID for " + package + " in user 0\n", 255);
  }
  // A "set" without a mode does not match here and ends in the error at the bottom.
  if (verb == "set" && words.size() > verbAt + 3) {
    device.setAppop(package, op, words[verbAt + 3]);
    return {""};
  }
  if (verb == "get") {
    const auto mode = device.appop(package, op);
    if (!mode) return {"No operations.\n"};
    return {op + ": " + *mode + "\n"};
  }
  return failed("Error: unknown command '" + verb + "'\n", 255);
}

Outcome droidVncService(const Device& device, const Words& words) {
  const std::string component = option(words, "-n");
  const std::string action = option(words, "-a");
  // Only the package part of the component is compared; the service class after the slash may be
  // anything.
  if (!component.starts_with(std::string(kDroidVnc) + "/") || !installed(device, kDroidVnc)) {
    return failed("Error: Not found; no service started.\n", 255);
  }
  const std::string prefix = std::string(kDroidVnc) + ".";
  if (action == prefix + "ACTION_START") {
    // A missing or non-numeric port extra is passed on as 0.
    device.setVncServerPort(std::atoi(extraValue(words, "--ei", prefix + "EXTRA_PORT").c_str()));
  } else if (action == prefix + "ACTION_STOP") {
    device.setVncServerPort(std::nullopt);
  }
  // An action other than the two above changes nothing on the device but gets this same reply.
  return {"Starting service: Intent { act=" + action + " cmp=" + component + " (has extras) }\n"};
}

// "tcp:5901" gives 5901; an endpoint of another kind gives 0, which forward() rejects as a port
// and which names no recorded forward.
int tcpPort(const std::string& endpoint) {
  return endpoint.starts_with("tcp:") ? std::atoi(endpoint.c_str() + 4) : 0;
}

// The forward's own process: greets or closes each connection until it is removed, its state
// is gone or its time is up. Runs detached from the adb call that made it, holding none of its
// descriptors (the caller reads that call's output to its end).
[[noreturn]] void serveForward(int listener, const Device& device, int devicePort,
                               const fs::path& forwards) {
  ::setsid();
  // Standard input, output and error are pointed at /dev/null, which drops the inherited pipes.
  // Otherwise a caller reading the adb call's output would not see its end while the forward
  // lives.
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  constexpr int kListener = 3;
  // With the listener moved to descriptor 3, everything from 4 up can be closed in one call,
  // whatever the parent had open.
  if (listener != kListener) ::dup2(listener, kListener);
  ::close_range(kListener + 1, ~0U, 0);

  constexpr std::string_view kGreeting = "RFB 003.008\n";
  const auto end = std::chrono::steady_clock::now() + kForwardLifetime;
  while (std::chrono::steady_clock::now() < end && fs::exists(forwards)) {
    pollfd waiting{.fd = kListener, .events = POLLIN, .revents = 0};
    // The 250 ms limit bounds how long the loop goes without looking again at the deadline and the
    // forwards folder.
    if (::poll(&waiting, 1, 250) <= 0) continue;
    const int connection = ::accept4(kListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // The device is asked anew for each connection, so the greeting depends on the server's port
    // at that moment and not when the forward was made.
    if (device.vncServerPort() == devicePort) {
      (void)::send(connection, kGreeting.data(), kGreeting.size(), MSG_NOSIGNAL);
      pollfd reply{.fd = connection, .events = POLLIN, .revents = 0};
      ::poll(&reply, 1, 2000);  // until the client has read and gone
    }
    ::close(connection);
  }
  // Ends without the exit handlers and stream flushes that the child inherited from its parent,
  // which would otherwise run a second time.
  _exit(0);
}

}  // namespace

// `words` must hold at least one word, as words[0] is read unchecked; the same goes for
// remoteScreenCommand().
std::optional<Outcome> storageCommand(const Device& device, const Words& words) {
  if (words[0] == "cat" && words.size() == 2) {
    if (auto content = device.file(words[1])) return Outcome{*content};
    return failed("cat: " + words[1] + ": No such file or directory\n");
  }
  if (startsWith(words, {"mkdir", "-p"}) && words.size() == 3) {
    // The error is dropped, so the command reports success even when the folder could not be made.
    std::error_code ignored;
    fs::create_directories(device.storagePath(words[2]), ignored);
    return Outcome{""};
  }
  if (startsWith(words, {"rm", "-f"})) {
    std::error_code ignored;
    // The paths start after "rm -f". A file that does not exist is no error, as with the real
    // flag.
    for (std::size_t i = 2; i < words.size(); ++i)
      fs::remove(device.storagePath(words[i]), ignored);
    return Outcome{""};
  }
  return std::nullopt;
}

std::optional<Outcome> remoteScreenCommand(const Device& device, const Words& words) {
  if (startsWith(words, {"cmd", "appops"})) return appops(device, words, 2);
  if (words[0] == "appops") return appops(device, words, 1);
  if (startsWith(words, {"am", "start-foreground-service"})) return droidVncService(device, words);
  if (words[0] == "logcat") return Outcome{deviceLog(device)};
  return std::nullopt;
}

Outcome forward(const fs::path& state, const Device& device, const Words& command) {
  const fs::path forwards = state / "forwards";
  std::error_code ignored;
  if (command.size() == 3 && command[1] == "--remove") {
    // The entry for "tcp:5901" is the file forwards/5901, holding the pid that forward() wrote.
    const fs::path entry = forwards / std::to_string(tcpPort(command[2]));
    pid_t pid = 0;
    std::ifstream(entry) >> pid;
    // A missing entry leaves the pid at 0. It must not reach kill(), where 0 or a negative number
    // would signal a whole process group.
    if (pid <= 0) return failed("adb: error: listener '" + command[2] + "' not found\n");
    fs::remove(entry, ignored);
    ::kill(pid, SIGTERM);
    return {""};
  }
  // A wrong number of words yields port 0 and so falls into the same error as a malformed address.
  const int local = command.size() == 3 ? tcpPort(command[1]) : 0;
  const int remote = command.size() == 3 ? tcpPort(command[2]) : 0;
  if (local <= 0 || local > 65535 || remote <= 0 || remote > 65535) {
    return failed("adb: error: malformed forward address\n");
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the port be bound again while closed connections of an earlier forward still linger on
  // it.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(local));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding and listening happen before the fork, so a port in use is reported by this call, and a
  // client may connect as soon as it returns: the kernel queues it until the child accepts.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    // The reason is taken before close(), which may change errno.
    const std::string reason = std::strerror(errno);
    ::close(listener);
    return failed("adb: error: cannot bind listener: " + reason + "\n");
  }
  // The folder must exist before the fork, because the child stops as soon as it finds it gone.
  fs::create_directories(forwards, ignored);
  const pid_t child = ::fork();
  if (child == 0) serveForward(listener, device, remote, forwards);
  ::close(listener);
  if (child < 0) return failed("adb: error: cannot start the forward\n");
  std::ofstream(forwards / std::to_string(local)) << child << '\n';
  return {""};
}

}  // namespace scanlume::fakeadb
