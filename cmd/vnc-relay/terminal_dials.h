#pragma once

// The terminal side of the sessions being opened: every connect attempt of every session waits
// in one poll on one thread, and the pauses between attempts on the clock, so a burst of open
// commands costs no thread each. A host name is looked up on a thread of its own, since a
// silent name server holds a lookup for many seconds: only that session waits for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/sync/mutex.h"
#include "internal/sys/fd.h"
#include "internal/sys/tcp.h"

namespace scanlume::vncrelay {

struct TerminalDialEnd {
  enum class Reason {
    connected,
    refusedTarget,  // a lookup named an address the dial may not reach
    gaveUp,         // the budget passed; lastError is the last attempt's failure
    cancelled,
    noThread,  // the dials' thread cannot start; lastError says why
    notStarted,  // `started` refused it
  };
  Reason reason = Reason::cancelled;
  std::unique_ptr<sys::TcpStream> connection;
  std::string lastError;

  static TerminalDialEnd because(Reason reason, std::string lastError = {}) {
    TerminalDialEnd end;
    end.reason = reason;
    end.lastError = std::move(lastError);
    return end;
  }
};

struct TerminalDial {
  std::string host;
  std::string port;
  // Asked before every attempt and while one is under way: true ends the dial quietly.
  std::function<bool()> cancelled;
  // Every lookup's addresses are screened: false ends the dial as refusedTarget.
  std::function<bool(const std::vector<sys::Endpoint>&)> allowed;
  // Once, after the first lookup has not been refused (whether or not it found the host);
  // false ends the dial as notStarted.
  std::function<bool()> started;
  // Once, at the end: on the dials' thread, or in add() when that thread cannot start.
  std::function<void(TerminalDialEnd)> ended;
};

// The addresses of host:port, as sys::resolve gives them.
using Resolver =
    std::function<Result<std::vector<sys::Endpoint>>(const std::string&, const std::string&)>;

struct TerminalDialOptions {
  // One attempt, the host's lookup included, over all the addresses of the host, in real time.
  std::chrono::nanoseconds attemptTimeout = std::chrono::milliseconds(1400);
  // On the clock: the pause after a failed attempt, and the time after which a failure ends it.
  clock::Duration retryWait = std::chrono::milliseconds(1100);
  clock::Duration budget = std::chrono::seconds(52);
  Resolver resolve = sys::resolve;
  // Lookups under way at once, those that outlive their dials included: a lookup cannot be
  // stopped, so a dial that finds none free waits for one as for a slow answer.
  std::size_t maxLookups = 128;
};

class TerminalDials {
 public:
  TerminalDials(clock::Clock& clock, TerminalDialOptions options);
  // Ends every dial still under way as cancelled.
  ~TerminalDials();
  TerminalDials(const TerminalDials&) = delete;
  TerminalDials& operator=(const TerminalDials&) = delete;

  void add(TerminalDial dial);
  // Makes the dials look at their cancellations now.
  void wake();

 private:
  struct Pending;
  struct Lookup;
  struct LookupThread {
    std::shared_ptr<Lookup> lookup;
    std::jthread thread;
  };

  void loop(std::stop_token stop);
  // Starts the next attempt of a dial that is due: its lookup, on a thread of its own for a
  // host name, or waiting further for the one still under way.
  void attempt(Pending& dial);
  // The lookup of a dial's host on a thread of its own, when one of maxLookups is free.
  void startLookup(Pending& dial);
  // Goes on with the attempt once its lookup has answered.
  void looked(Pending& dial, Result<std::vector<sys::Endpoint>> endpoints);
  // The lookup under way of a dial, when it has answered or its attempt's time is up.
  void checkLookup(Pending& dial);
  // The next address of the attempt under way, or the attempt's end.
  void nextAddress(Pending& dial);
  void attemptFailed(Pending& dial, std::string cause);
  void end(Pending& dial, TerminalDialEnd end);

  clock::Clock& clock_;
  const TerminalDialOptions options_;

  sync::Mutex mu_;
  std::condition_variable_any changed_;
  std::vector<TerminalDial> added_ GUARDED_BY(mu_);  // handed over to the loop's thread
  bool woken_ GUARDED_BY(mu_) = false;

  sys::Fd wakeFd_;              // wakes the loop's poll
  std::list<Pending> pending_;  // the loop's thread only
  // Lookups still running, those of ended dials included; the loop's thread only, and joined
  // at the end.
  std::list<LookupThread> lookups_;
  std::jthread thread_;  // started by the first add(), under mu_
};

}  // namespace scanlume::vncrelay
