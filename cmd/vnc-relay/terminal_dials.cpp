#include "cmd/vnc-relay/terminal_dials.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "internal/netaddr/ip.h"
#include "internal/sync/mutex.h"
#include "internal/sync/thread_start.h"

namespace scanlume::vncrelay {

namespace {

using RealClock = std::chrono::steady_clock;

int millisecondsUntil(std::chrono::nanoseconds left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60 * 1000));
}

}  // namespace

struct TerminalDials::Lookup {
  // Under the dials' mutex.
  bool done = false;
  Result<std::vector<sys::Endpoint>> endpoints;
};

struct TerminalDials::Pending {
  TerminalDial dial;
  clock::SteadyTime giveUpAfter;
  clock::SteadyTime due;  // of the next attempt, while none is under way
  bool started = false;
  bool finished = false;
  // The attempt under way: the host's addresses, tried one after the other in one budget.
  std::vector<sys::Endpoint> endpoints;
  std::size_t nextEndpoint = 0;
  // The host's lookup, from its start until the dial takes its answer; it may outlast an
  // attempt that timed out waiting for it, and the next attempt waits for it again.
  std::shared_ptr<Lookup> lookup;
  bool waitingForLookup = false;  // the attempt under way waits for `lookup`
  std::optional<sys::ConnectAttempt> connecting;
  RealClock::time_point attemptDeadline;
  std::string lastCause;
};

TerminalDials::TerminalDials(clock::Clock& clock, TerminalDialOptions options)
    : clock_(clock),
      options_(std::move(options)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TerminalDials::~TerminalDials() {
  std::jthread loop;
  {
    sync::Lock lock(mu_);
    loop = std::move(thread_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    wake();
    loop.join();
  }
  // A lookup cannot be interrupted: this waits for the resolver to give up on it.
  lookups_.clear();
}

void TerminalDials::add(TerminalDial dial) {
  std::optional<Error> noThread;
  {
    sync::Lock lock(mu_);
    if (!thread_.joinable()) {
      auto started = sync::startThread([this](std::stop_token stop) { loop(stop); });
      if (started) {
        thread_ = std::move(*started);
      } else {
        noThread = started.error();
      }
    }
    if (!noThread) added_.push_back(std::move(dial));
  }
  if (noThread) {
    // The relay runs on; the next dial tries to start the thread again.
    dial.ended(TerminalDialEnd::because(TerminalDialEnd::Reason::noThread, noThread->message));
    return;
  }
  wake();
}

void TerminalDials::wake() {
  {
    sync::Lock lock(mu_);
    woken_ = true;
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void TerminalDials::loop(std::stop_token stop) {
  for (;;) {
    {
      sync::Lock lock(mu_);
      for (TerminalDial& dial : added_) {
        Pending& added = pending_.emplace_back();
        added.dial = std::move(dial);
        added.due = clock_.steadyNow();
        added.giveUpAfter = added.due + options_.budget;
      }
      added_.clear();
      woken_ = false;
    }
    lookups_.remove_if([&](const LookupThread& running) {
      sync::Lock lock(mu_);
      return running.lookup->done;
    });
    const bool stopping = stop.stop_requested();
    for (Pending& dial : pending_) {
      if (stopping || dial.dial.cancelled()) {
        end(dial, TerminalDialEnd{});
      } else if (dial.waitingForLookup) {
        checkLookup(dial);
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
    bool inRealTime = false;  // an attempt is under way
    for (const Pending& dial : pending_) {
      if (dial.connecting || dial.waitingForLookup) {
        // A lookup's answer comes through the wake descriptor.
        if (dial.connecting) watched.push_back({dial.connecting->fd(), POLLOUT, 0});
        sooner(dial.attemptDeadline - RealClock::now());
        inRealTime = true;
      } else {
        sooner(dial.due - clock_.steadyNow());
      }
    }
    if (!inRealTime) {
      // Nothing to connect: wait for the next attempt on the clock, or for more work.
      sync::Lock lock(mu_);
      auto more = [&]() REQUIRES(mu_) { return woken_ || !added_.empty(); };
      if (pending_.empty()) {
        changed_.wait(lock.native(), stop, more);
      } else {
        clock_.waitUntil(lock.native(), changed_, clock_.steadyNow() + *wait, stop, more);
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
  dial.attemptDeadline = RealClock::now() + options_.attemptTimeout;
  // Looked up at every attempt, and every answer screened again: a name may come to point at
  // another address later.
  if (!dial.lookup && netaddr::parseIP(dial.dial.host)) {
    // An address needs no name server: it is read at once.
    looked(dial, options_.resolve(dial.dial.host, dial.dial.port));
    return;
  }
  dial.waitingForLookup = true;
  checkLookup(dial);
}

void TerminalDials::startLookup(Pending& dial) {
  if (lookups_.size() >= options_.maxLookups) return;
  auto lookup = std::make_shared<Lookup>();
  auto started = sync::startThread(
      [this, lookup, host = dial.dial.host, port = dial.dial.port](std::stop_token) {
        auto endpoints = options_.resolve(host, port);
        {
          sync::Lock lock(mu_);
          lookup->endpoints = std::move(endpoints);
          lookup->done = true;
        }
        wake();
      });
  if (!started) {
    dial.waitingForLookup = false;
    looked(dial, fail("dial tcp: lookup " + dial.dial.host + ": " + started.error().message));
    return;
  }
  lookups_.push_back(LookupThread{lookup, std::move(*started)});
  dial.lookup = std::move(lookup);
}

void TerminalDials::checkLookup(Pending& dial) {
  if (!dial.lookup) {
    startLookup(dial);
    if (!dial.waitingForLookup) return;
  }
  std::optional<Result<std::vector<sys::Endpoint>>> answer;
  if (dial.lookup) {
    sync::Lock lock(mu_);
    if (dial.lookup->done) answer = std::move(dial.lookup->endpoints);
  }
  if (answer) {
    dial.lookup.reset();
    dial.waitingForLookup = false;
    looked(dial, std::move(*answer));
  } else if (RealClock::now() >= dial.attemptDeadline) {
    // The lookup runs on (or has not found a place to start); the next attempt waits again.
    dial.waitingForLookup = false;
    looked(dial, fail("dial tcp: lookup " + dial.dial.host + ": i/o timeout"));
  }
}

void TerminalDials::looked(Pending& dial, Result<std::vector<sys::Endpoint>> endpoints) {
  if (endpoints && !dial.dial.allowed(*endpoints)) {
    end(dial, TerminalDialEnd::because(TerminalDialEnd::Reason::refusedTarget));
    return;
  }
  if (!dial.started) {
    dial.started = true;
    if (!dial.dial.started()) {
      end(dial, TerminalDialEnd::because(TerminalDialEnd::Reason::notStarted));
      return;
    }
  }
  if (!endpoints) {
    attemptFailed(dial, endpoints.error().message);
    return;
  }
  dial.endpoints = std::move(*endpoints);
  dial.nextEndpoint = 0;
  dial.lastCause = "no address";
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
