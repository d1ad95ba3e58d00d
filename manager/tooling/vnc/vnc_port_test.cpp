#include "manager/tooling/vnc/vnc_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/clock/manual_clock.h"
#include "internal/sys/fd.h"
#include "manager/tooling/deviceshell/scripted_shell.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;
using Arguments = std::vector<std::string>;

// What answers on the local end of the forward: adb with nothing listening on the device
// (accepts, then closes at once), or DroidVNC-NG behind adb (greets with its RFB version).
enum class DeviceSide { nothing, vncServer };

// The local end of an adb forward, on the port the code under test chose.
class ForwardListener {
 public:
  ForwardListener(std::uint16_t port, DeviceSide side)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), side_(side) {
    const int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), 16) != 0) {
      ADD_FAILURE() << "listen on " << port << ": " << errno;
    }
    thread_ = std::jthread([this] { acceptAll(); });
  }
  ~ForwardListener() {
    ::shutdown(fd_.get(), SHUT_RDWR);  // ends the accept below
    thread_.join();
  }
  int accepted() const { return accepted_.load(); }

 private:
  void acceptAll() {
    for (;;) {
      const sys::Fd call(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!call) return;
      accepted_.fetch_add(1);
      if (side_ == DeviceSide::vncServer) {
        const std::string_view greeting = "RFB 003.008\n";
        (void)::send(call.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL);
      }
    }
  }

  sys::Fd fd_;
  DeviceSide side_;
  std::atomic<int> accepted_{0};
  std::jthread thread_;
};

// A device whose forward command opens a listener on the local port, as adb does.
struct ForwardingDevice {
  explicit ForwardingDevice(std::optional<DeviceSide> side) {
    shell.answer = [this, side](const Arguments& args) -> ShellOutput {
      if (args.size() == 3 && args[0] == "forward" && args[1] != "--remove") {
        if (!side) return {"error: no devices/emulators found", Error("exit status 1")};
        listener = std::make_unique<ForwardListener>(
            static_cast<std::uint16_t>(std::stoi(args[1].substr(4))), *side);
        return {};
      }
      return {};
    };
  }
  devicetest::ScriptedShell shell;
  std::unique_ptr<ForwardListener> listener;
};

// Runs the check in its own task and moves the clock on whenever it pauses.
bool reachableWithClockDriven(ForwardingDevice& device, clock::Duration wait) {
  clock::ManualClock clock;
  auto result = std::async(std::launch::async,
                           [&] { return vncPortReachable(device.shell, clock, 5900, wait); });
  while (result.wait_for(5ms) != std::future_status::ready) {
    if (clock.sleepers() > 0) clock.advance(750ms);
  }
  return result.get();
}

TEST(VncPortReachable, AServerThatGreetsIsReachable) {
  ForwardingDevice device(DeviceSide::vncServer);
  EXPECT_TRUE(reachableWithClockDriven(device, 35s));
  ASSERT_EQ(device.shell.commands.size(), 2u);
  const Arguments forward = device.shell.commands[0];
  EXPECT_THAT(forward,
              ::testing::ElementsAre("forward", ::testing::StartsWith("tcp:"), "tcp:5900"));
  EXPECT_EQ(device.shell.commands[1], (Arguments{"forward", "--remove", forward[1]}));
  EXPECT_EQ(device.listener->accepted(), 1);
}

TEST(VncPortReachable, AForwardThatOnlyAcceptsIsNotReachable) {
  ForwardingDevice device(DeviceSide::nothing);
  EXPECT_FALSE(reachableWithClockDriven(device, 3s));
  EXPECT_EQ(device.listener->accepted(), 4) << "one try per pause until the window closed";
  EXPECT_EQ(device.shell.commands.back()[1], "--remove");
}

TEST(VncPortReachable, AFailedForwardIsNotReachableAndLeavesNothingToRemove) {
  ForwardingDevice device(std::nullopt);
  EXPECT_FALSE(reachableWithClockDriven(device, 35s));
  EXPECT_EQ(device.shell.commands.size(), 1u);
}

TEST(VncPortReachable, NothingListeningLocallyIsNotReachable) {
  ForwardingDevice device(DeviceSide::vncServer);
  device.shell.answer = [](const Arguments&) { return ShellOutput{}; };  // no listener opened
  EXPECT_FALSE(reachableWithClockDriven(device, 2s));
  EXPECT_EQ(device.shell.commands.back()[1], "--remove");
}

}  // namespace
}  // namespace scanlume::manager
