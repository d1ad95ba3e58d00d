/*
 * Checks the condition before any sleep, and measures on a monotonic clock so that changes of the
 * wall clock don't move the limit.
 */
#include "testing/support/eventually.h"

#include <thread>

namespace scanlume::testsupport {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return condition();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace scanlume::testsupport
