/*
 * Probes a device's VNC port through a temporary adb forward on a free local port. Each try opens
 * a new connection and reads the greeting, and tries repeat until one succeeds or the time is up.
 * The given clock governs the overall wait and the pauses, while a single try is bounded in real
 * time.
 */
#include "manager/tooling/vnc/vnc_port.h"

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "internal/sys/ports.h"
#include "internal/sys/tcp.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 1200ms;
constexpr auto kGreetingWindow = 1200ms;
constexpr auto kPauseBetweenTries = 750ms;
constexpr std::string_view kGreeting = "RFB ";

// One try: the connection opens and the server's first bytes are an RFB greeting.
bool serverGreets(std::uint16_t port) {
  auto stream = sys::TcpStream::dial("127.0.0.1", std::to_string(port), kConnectTimeout);
  if (!stream) return false;
  // Set once for the whole greeting, so bytes trickling in cannot stretch a try.
  stream->setDeadline(std::chrono::steady_clock::now() + kGreetingWindow);
  std::array<char, kGreeting.size()> first{};
  // A read may bring fewer than four bytes, so the rest is asked for.
  for (std::size_t got = 0; got < first.size();) {
    auto read = stream->readSome(std::span(first).subspan(got));
    if (!read) return false;
    got += *read;
  }
  return std::string_view(first.data(), first.size()) == kGreeting;
}

}  // namespace

bool vncPortReachable(DeviceShell& device, clock::Clock& clock, int devicePort,
                      clock::Duration wait) {
  const Result<std::uint16_t> localPort = sys::freeLoopbackPort();
  if (!localPort) return false;
  const std::string local = "tcp:" + std::to_string(*localPort);
  if (device.run(15s, {"forward", local, "tcp:" + std::to_string(devicePort)}).error) return false;

  bool reachable = false;
  // The limit is checked before a try, so one begun just in time may finish after it; a zero wait
  // makes no try.
  for (const auto end = clock.steadyNow() + wait; clock.steadyNow() < end;) {
    if (serverGreets(*localPort)) {
      reachable = true;
      break;
    }
    clock.sleepFor(kPauseBetweenTries);
  }
  (void)device.run(8s, {"forward", "--remove", local});
  return reachable;
}

}  // namespace scanlume::manager
