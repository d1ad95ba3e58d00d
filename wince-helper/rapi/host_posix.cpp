/*
 * Implements the host services on POSIX, where a waitable handle is a file descriptor and the
 * last-error code is errno. The wait looks at the descriptor without blocking and sleeps through
 * the given clock between looks, so the clock alone decides when the time-out has passed. A failed
 * wait leaves its code in errno, from where lastError() fetches it and systemErrorText() words it.
 */
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "wince-helper/rapi/host.h"

namespace scanlume::wince::rapi {

namespace {

// How often the event is looked at while waiting; short against the connection wait.
constexpr auto kPollSlice = std::chrono::milliseconds(10);

}  // namespace

Dword waitForSingleObject(Handle handle, clock::Duration timeout, clock::Clock& clock) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
  const auto deadline = clock.steadyNow() + timeout;
  while (true) {
    pollfd event{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&event, 1, 0);
    // An interrupted poll is no failure; it falls through to the deadline check and is tried
    // again.
    if (ready < 0 && errno != EINTR) {
      setLastError(kErrorInvalidHandle);
      return kWaitFailed;
    }
    if (ready > 0) {
      // poll reports a closed descriptor as a positive result too, so it has to be told apart from
      // a signalled one.
      if ((event.revents & POLLNVAL) != 0) {
        setLastError(kErrorInvalidHandle);
        return kWaitFailed;
      }
      return kWaitObject0;
    }
    const auto now = clock.steadyNow();
    // Checked after the poll, so even a zero time-out looks at the handle once.
    if (now >= deadline) return kWaitTimeout;
    clock.sleepFor(std::min<clock::Duration>(kPollSlice, deadline - now));
  }
}

Dword lastError() {
  // Any later call that sets errno replaces the code, so read it right after the failure.
  return static_cast<Dword>(errno);
}

void setLastError(Dword code) {
  errno = static_cast<int>(code);
}

void adviseLargeBuffer(void* data, std::size_t size) {
  constexpr std::uintptr_t kLargePage = 2 * 1024 * 1024;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Only whole large pages inside the buffer are advised: the start is rounded up and the end
  // down. A 6 MiB buffer at address 3 MiB yields the range from 4 to 8 MiB; a buffer holding no
  // whole page yields none.
  const std::uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (begin + size) & ~(kLargePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

std::string systemErrorText(Dword code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorPathNotFound:
      return "The system cannot find the path specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorNotReady:
      return "The device is not ready.";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    default:
      return fmt::format("winapi error #{}", code);
  }
}

}  // namespace scanlume::wince::rapi
