/*
 * Frees the manager's listen port before a new start. The port is read from the address, its owner
 * is looked up in the system, and that process is ended if its program name is the manager's own.
 * Any failure on the way goes back to the caller, and the event log is then left untouched.
 */
#include "manager/shell/startup/takeover.h"

#include <fmt/format.h>
#include <unistd.h>

#include "internal/log/log.h"
#include "internal/platform/child_process.h"
#include "internal/platform/listener_owner.h"
#include "internal/text/ascii.h"
#include "internal/version/version.h"
#include "manager/shell/startup/probes.h"

namespace scanlume::manager {

namespace {

// Stops the listener when it is a manager other than this process.
Result<void> stopStaleManager(std::uint16_t port) {
  auto owner = platform::tcpListenerOwner(port);
  if (!owner) return std::unexpected(owner.error());
  // No listener, or this very process, leaves nothing to stop and counts as success.
  if (!owner->has_value() || (*owner)->pid == ::getpid()) return {};
  const std::string ownName =
      std::string(kOwnProgramName) + std::string(platform::kProgramFileSuffix);
  // The whole file name is compared, so "scanlume-manager-core" on this port is foreign and is
  // refused.
  if (!text::equalsIgnoreAsciiCase((*owner)->programName, ownName)) {
    return fail(fmt::format("port owned by {} pid={}", (*owner)->programName, (*owner)->pid),
                ErrorKind::forbidden);
  }
  // The process id comes from the system's own table, never from a request.
  return platform::endProcessNow((*owner)->pid);
}

}  // namespace

Result<void> takeOverListenPort(std::string_view listenAddress, EventLog& events) {
  const unsigned port = portOf(listenAddress);
  if (port == 0)
    return fail(fmt::format("invalid Manager listen address {}", log::q(listenAddress)));
  // The cast loses nothing: portOf returns at most 65535.
  if (auto stopped = stopStaleManager(static_cast<std::uint16_t>(port)); !stopped) {
    return fail(stopped.error().wrap("stop stale Manager listener"));
  }
  events.write(fmt::format("Stale Manager listener on {} terminated before starting v{}",
                           listenAddress, kVersion));
  return {};
}

}  // namespace scanlume::manager
