/*
 * Delivers stop signals as ordinary calls on a listener thread, which polls a signalfd for them
 * and an eventfd for the destructor's wake-up.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/platform/stop_requests.h"

namespace scanlume::platform {

namespace {

sigset_t stopSignals(StopKind kind) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kind == StopKind::service ? SIGHUP : SIGINT);
  return set;
}

}  // namespace

void keepRunningOnBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &action, nullptr);
}

StopRequests::StopRequests(std::function<void()> onStop, StopKind kind) {
  const sigset_t set = stopSignals(kind);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking, so that the listener's read loop ends once the pending signals are drained and
  // goes back to poll.
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listener_ = std::thread([this, onStop = std::move(onStop)] {
    for (;;) {
      pollfd watched[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A wake-up seen together with a signal wins: onStop is not called for that signal.
      if (watched[1].revents != 0) return;
      signalfd_siginfo info;
      while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onStop();
    }
  });
}

StopRequests::~StopRequests() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // Joined before the closes, as the listener still uses both descriptors; a running onStop is
  // waited for.
  listener_.join();
  ::close(signals_);
  ::close(wake_);
}

}  // namespace scanlume::platform
