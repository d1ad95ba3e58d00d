// Soak of the connector's listener with many idle connections reaching their deadline at once:
//   bench_idle_soak [runs] [idle connections] [idle time-out ms]     (50 1000 2000)
// The listener has the connector's options and front; only the idle time-out is shortened, so
// that a run takes seconds. Each run opens the idle connections from eight loopback addresses
// (one request on each, then nothing), and while they expire it times GETs on new connections
// from 127.0.0.1. Before they open, the same GETs on the quiet listener are the reference.
// Prints one line per run and a summary against the target: every GET within 1 s, every run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/connector/front/front.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/httpserver/router.h"

namespace {

using namespace scanlume;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using httpserver::testing::RawConnection;

constexpr double kTargetMillis = 1000;
constexpr auto kProbeEvery = std::chrono::milliseconds(20);
// A probe that gets no reply counts as this slow.
constexpr double kNoReply = 1e9;

double timedGet(std::uint16_t port) {
  const auto start = Clock::now();
  RawConnection connection(port);
  if (!connection.send("GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return kNoReply;
  const auto response = connection.read();
  if (!response.ok || response.status != 200) return kNoReply;
  return Millis(Clock::now() - start).count();
}

// The slowest of the GETs made every 20 ms until `until`.
double slowestGetUntil(std::uint16_t port, Clock::time_point until, int& probes) {
  double slowest = 0;
  while (Clock::now() < until) {
    const auto next = Clock::now() + kProbeEvery;
    slowest = std::max(slowest, timedGet(port));
    ++probes;
    std::this_thread::sleep_until(next);
  }
  return slowest;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int idleConnections = argc > 2 ? std::atoi(argv[2]) : 1000;
  const auto idleTimeout = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 2000);

  if (auto raised = httpserver::raiseOpenFileLimit(); !raised) {
    std::fprintf(stderr, "%s\n", raised.error().message.c_str());
  }
  httpserver::Router router;
  router.handle("/bench", [](httpserver::Request&, httpserver::ResponseWriter& w) {
    httpserver::writeJSON(w, 200, json::Value::object({{"ok", true}}));
  });
  httpserver::RequestLimiter limiter(128, 24);
  auto options = connector::serverOptions("127.0.0.1:0");
  options.idleTimeout = idleTimeout;
  auto server = httpserver::Server::listen(
      options,
      connector::withVersionHeader(connector::withRequestLimits(router.handler(), limiter)));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  (*server)->start();
  const std::uint16_t port = (*server)->port();

  int withinTarget = 0;
  double slowestOverall = 0;
  double slowestReference = 0;
  for (int run = 1; run <= runs; ++run) {
    int referenceProbes = 0;
    const double reference =
        slowestGetUntil(port, Clock::now() + std::chrono::milliseconds(200), referenceProbes);

    std::vector<std::unique_ptr<RawConnection>> idle;
    int opened = 0;
    for (int i = 0; i < idleConnections; ++i) {
      auto connection =
          std::make_unique<RawConnection>(port, "127.0.0." + std::to_string(2 + i % 8));
      if (connection->send("GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
          connection->read().ok) {
        ++opened;
      }
      idle.push_back(std::move(connection));
    }
    // The deadlines fall between the first and the last reply; the probes span them all.
    int probes = 0;
    const double slowest =
        slowestGetUntil(port, Clock::now() + idleTimeout + std::chrono::milliseconds(500), probes);
    int closed = 0;
    for (auto& connection : idle) closed += connection->closedByPeer() ? 1 : 0;

    const bool met = slowest <= kTargetMillis && closed == idleConnections;
    withinTarget += met ? 1 : 0;
    slowestOverall = std::max(slowestOverall, slowest);
    slowestReference = std::max(slowestReference, reference);
    std::printf(
        "run %2d: %d idle connections opened, %d closed by their deadline; slowest of %d GETs "
        "%.1f ms (quiet listener: %.1f ms)%s\n",
        run, opened, closed, probes, slowest, reference, met ? "" : "  MISSED");
    std::fflush(stdout);
  }
  std::printf(
      "idle soak: %d of %d runs answered every GET within %.0f ms while %d idle connections "
      "expired (target: all); slowest GET %.1f ms, on the quiet listener %.1f ms\n",
      withinTarget, runs, kTargetMillis, idleConnections, slowestOverall, slowestReference);
  return withinTarget == runs ? 0 : 1;
}
