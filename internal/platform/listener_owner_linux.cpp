/*
 * Finds a listener in two passes over /proc, because the kernel's TCP tables name a socket's inode
 * but not its process. The first pass collects the inodes listening on the port; the second
 * searches each process's descriptor links for one of them. What joins the passes is the text form
 * "socket:[12345]", which is exactly how a descriptor link to a socket reads. Ending a process is
 * a separate step that takes only the pid.
 */
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "internal/files/files.h"
#include "internal/platform/listener_owner.h"
#include "internal/platform/proc_linux.h"

namespace scanlume::platform {

namespace {

namespace fs = std::filesystem;

// The socket inodes listening on the port, from one of /proc/net/tcp and /proc/net/tcp6: each
// line has the local address as hex "ADDR:PORT", the state (0A: listening) and the inode.
void listeningInodes(const char* table, std::uint16_t port, std::vector<std::string>& inodes) {
  // A table that cannot be read, such as tcp6 on a system without IPv6, adds nothing and does not
  // stop the search.
  auto content = files::readFile(table);
  if (!content) return;
  std::istringstream lines(*content);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A") continue;
    const std::size_t colon = local.rfind(':');
    unsigned value = 0;
    if (colon == std::string::npos) continue;
    const char* begin = local.data() + colon + 1;
    const char* end = local.data() + local.size();
    // The port must be hex to its last character: 1F90 after the colon matches port 8080.
    if (std::from_chars(begin, end, value, 16).ptr != end || value != port) continue;
    inodes.push_back("socket:[" + inode + "]");
  }
}

// Whether one of the process's descriptors is one of the sockets.
bool holdsOneOf(const fs::path& process, const std::vector<std::string>& inodes) {
  std::error_code error;
  // When the fd folder cannot be opened, as is usual for another account's process, the loop never
  // runs and the process counts as no match.
  for (fs::directory_iterator it(process / "fd", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(it->path(), linkError).string();
    // A descriptor can be closed between the listing and this read, so a failed link is skipped.
    if (linkError) continue;
    for (const std::string& inode : inodes) {
      if (target == inode) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<ListenerOwner>> tcpListenerOwner(std::uint16_t port) {
  std::vector<std::string> inodes;
  listeningInodes("/proc/net/tcp", port, inodes);
  listeningInodes("/proc/net/tcp6", port, inodes);
  // No listener is a normal answer, unlike the failure at the end, where a socket was seen but no
  // process holding it.
  if (inodes.empty()) return std::nullopt;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto pid = processIDOf(it->path());
    if (!pid || !holdsOneOf(it->path(), inodes)) continue;
    auto name = programFileName(it->path());
    if (!name) {
      return fail("port " + std::to_string(port) + " owner pid=" + std::to_string(*pid) +
                  ": its program cannot be read");
    }
    // The first holder in directory order wins; a socket inherited across a fork can have several.
    return ListenerOwner{.pid = *pid, .programName = std::move(*name)};
  }
  return fail("port " + std::to_string(port) + ": the listening process cannot be found");
}

Result<void> endProcessNow(pid_t pid) {
  // Success means the signal was sent; the process may still be visible for a moment afterwards.
  if (::kill(pid, SIGKILL) != 0) {
    return fail("end process " + std::to_string(pid) + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace scanlume::platform
