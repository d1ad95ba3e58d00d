#include "cmd/vnc-relay/terminal_dials.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/netaddr/ip.h"

namespace scanlume::vncrelay {

namespace {

using RealClock = std::chrono::steady_clock;

int millisecondsUntil(std::chrono::nanoseconds left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60 * 1000));
}

}  // namespace

struct TerminalDials::Pending {
  TerminalDial dial;
  clock::SteadyTime giveUpAfter;
  clock::SteadyTime due;  // of the next attempt, while none is under way
  bool started = false;
  bool finished = false;
  // The attempt under way: the host's addresses, tried one after the other in one budget.
  std::vector<sys::Endpoint> endpoints;
  std::size_t nextEndpoint = 0;
  std::optional<sys::ConnectAttempt> connecting;
  RealClock::time_point attemptDeadline;
  std::string lastCause;
};

TerminalDials::TerminalDials(clock::Clock& clock, TerminalDialOptions options)
    : clock_(clock),
      options_(options),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

TerminalDials::~TerminalDials() {
  thread_.request_stop();
  wake();
  thread_.join();
}

void TerminalDials::add(TerminalDial dial) {
  {
    std::lock_guard lock(mu_);
    added_.push_back(std::move(dial));
  }
  wake();
}

void TerminalDials::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void TerminalDials::loop(std::stop_token stop) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      for (TerminalDial& dial : added_) {
        Pending& added = pending_.emplace_back();
        added.dial = std::move(dial);
        added.due = clock_.steadyNow();
        added.giveUpAfter = added.due + options_.budget;
      }
      added_.clear();
      woken_ = false;
    }
    const bool stopping = stop.stop_requested();
    for (Pending& dial : pending_) {
      if (stopping || dial.dial.cancelled()) {
        end(dial, TerminalDialEnd{});
      } else if (!dial.connecting && dial.due <= clock_.steadyNow()) {
        attempt(dial);
      }
    }
    pending_.remove_if([](const Pending& dial) { return dial.finished; });
    if (stopping) return;

    std::vector<pollfd> watched{{wakeFd_.get(), POLLIN, 0}};
    std::optional<std::chrono::nanoseconds> wait;
    auto sooner = [&](std::chrono::nanoseconds left) {
      wait = wait ? std::min(*wait, left) : left;
    };
    for (const Pending& dial : pending_) {
      if (dial.connecting) {
        watched.push_back({dial.connecting->fd(), POLLOUT, 0});
        sooner(dial.attemptDeadline - RealClock::now());
      } else {
        sooner(dial.due - clock_.steadyNow());
      }
    }
    if (watched.size() == 1) {
      // Nothing to connect: wait for the next attempt on the clock, or for more work.
      std::unique_lock lock(mu_);
      auto more = [&] { return woken_ || !added_.empty(); };
      if (pending_.empty()) {
        changed_.wait(lock, stop, more);
      } else {
        clock_.waitUntil(lock, changed_, clock_.steadyNow() + *wait, stop, more);
      }
      continue;
    }
    if (::poll(watched.data(), watched.size(), millisecondsUntil(*wait)) < 0 && errno != EINTR) {
      continue;
    }
    std::uint64_t count;
    while (::read(wakeFd_.get(), &count, sizeof count) > 0) {
    }
    std::size_t at = 1;
    for (Pending& dial : pending_) {
      if (!dial.connecting) continue;
      const short events = watched[at++].revents;
      if (events != 0) {
        auto connection =
            dial.connecting->finish(netaddr::joinHostPort(dial.dial.host, dial.dial.port));
        dial.connecting.reset();
        if (connection) {
          TerminalDialEnd connected = TerminalDialEnd::because(TerminalDialEnd::Reason::connected);
          connected.connection = std::make_unique<sys::TcpStream>(std::move(*connection));
          end(dial, std::move(connected));
        } else {
          dial.lastCause = connection.error().message;
          nextAddress(dial);
        }
      } else if (RealClock::now() >= dial.attemptDeadline) {
        attemptFailed(dial, "dial tcp " + netaddr::joinHostPort(dial.dial.host, dial.dial.port) +
                                ": i/o timeout");
      }
    }
    pending_.remove_if([](const Pending& dial) { return dial.finished; });
  }
}

void TerminalDials::attempt(Pending& dial) {
  // Looked up at every attempt, and every answer screened again: a name may come to point at
  // another address later.
  auto endpoints = sys::resolve(dial.dial.host, dial.dial.port);
  if (endpoints && !dial.dial.allowed(*endpoints)) {
    end(dial, TerminalDialEnd::because(TerminalDialEnd::Reason::refusedTarget));
    return;
  }
  if (!dial.started) {
    dial.started = true;
    dial.dial.started();
  }
  if (!endpoints) {
    attemptFailed(dial, endpoints.error().message);
    return;
  }
  dial.endpoints = std::move(*endpoints);
  dial.nextEndpoint = 0;
  dial.lastCause = "no address";
  dial.attemptDeadline = RealClock::now() + options_.attemptTimeout;
  nextAddress(dial);
}

void TerminalDials::nextAddress(Pending& dial) {
  while (dial.nextEndpoint < dial.endpoints.size()) {
    auto started = sys::ConnectAttempt::start(dial.endpoints[dial.nextEndpoint++]);
    if (started) {
      dial.connecting = std::move(*started);
      return;
    }
    dial.lastCause = started.error().message;
  }
  attemptFailed(dial, "dial tcp " + netaddr::joinHostPort(dial.dial.host, dial.dial.port) + ": " +
                          dial.lastCause);
}

void TerminalDials::attemptFailed(Pending& dial, std::string cause) {
  dial.connecting.reset();
  if (clock_.steadyNow() > dial.giveUpAfter) {
    end(dial, TerminalDialEnd::because(TerminalDialEnd::Reason::gaveUp, std::move(cause)));
    return;
  }
  dial.due = clock_.steadyNow() + options_.retryWait;
}

void TerminalDials::end(Pending& dial, TerminalDialEnd end) {
  dial.finished = true;
  dial.connecting.reset();
  dial.dial.ended(std::move(end));
}

}  // namespace scanlume::vncrelay
