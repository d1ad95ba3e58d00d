#include "manager/tooling/vnc/vnc_port.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace scanlume::manager {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 1200ms;
constexpr auto kGreetingWindow = 1200ms;
constexpr auto kPauseBetweenTries = 750ms;
constexpr std::string_view kGreeting = "RFB ";

// A loopback port nobody holds right now, as adb's forward takes it.
std::optional<unsigned short> freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return std::nullopt;
  const unsigned short port = acceptor.local_endpoint(ec).port();
  if (ec) return std::nullopt;
  return port;
}

// One try: the connection opens and the server's first bytes are an RFB greeting.
bool serverGreets(unsigned short port) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::steady_timer timer(io);
  std::array<char, kGreeting.size()> first{};
  bool greeted = false;
  const auto giveUp = [&](boost::system::error_code ec) {
    if (!ec) socket.close(ec);
  };
  socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](boost::system::error_code ec) {
        if (ec) return (void)timer.cancel();
        timer.expires_after(kGreetingWindow);
        timer.async_wait(giveUp);
        asio::async_read(
            socket, asio::buffer(first), [&](boost::system::error_code readError, std::size_t) {
              timer.cancel();
              greeted = !readError && std::string_view(first.data(), first.size()) == kGreeting;
            });
      });
  timer.expires_after(kConnectTimeout);
  timer.async_wait(giveUp);
  io.run();
  return greeted;
}

}  // namespace

bool vncPortReachable(DeviceShell& device, clock::Clock& clock, int devicePort,
                      clock::Duration wait) {
  const std::optional<unsigned short> localPort = freeLoopbackPort();
  if (!localPort) return false;
  const std::string local = "tcp:" + std::to_string(*localPort);
  if (device.run(15s, {"forward", local, "tcp:" + std::to_string(devicePort)}).error) return false;

  bool reachable = false;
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
