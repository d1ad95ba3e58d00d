#pragma once

// A reply the fake central service holds back until the test releases it, as a slow or silent
// central service would, and notes the caller's leaving meanwhile.

#include <chrono>
#include <future>
#include <stop_token>

#include "internal/httpserver/http.h"

namespace scanlume::fakecentral {

// Waits until `release` is ready (20 s at most); false when the caller left first.
inline bool holdUntilReleased(httpserver::Request& request,
                              const std::shared_future<void>& release) {
  const std::stop_token gone = request.clientGone();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (release.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (gone.stop_requested()) return false;
    if (std::chrono::steady_clock::now() > limit) break;
  }
  return true;
}

}  // namespace scanlume::fakecentral
