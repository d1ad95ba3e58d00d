#pragma once

// The connected MK500 terminal as the helper's inspect command reports it, with the cache that
// spares the terminal a Remote API session at every poll of the page: a connected result is
// reused for 8 s, and shown for 30 s after it when an inspection fails for a moment. One
// inspection runs at a time; a poll waits for the one under way.

#include <filesystem>
#include <optional>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/sync/mutex.h"
#include "wince-helper/inspect_result.h"

namespace scanlume::manager {

using wince::InspectResult;

inline constexpr clock::Duration kInspectTimeout = std::chrono::seconds(14);
inline constexpr clock::Duration kInspectFresh = std::chrono::seconds(8);
inline constexpr clock::Duration kInspectFallback = std::chrono::seconds(30);

struct Inspection {
  std::optional<InspectResult> result{};
  // The helper's trimmed output, or the fallback notice before it.
  std::string text{};
  std::optional<Error> error{};
};

// Why an inspection found no connected terminal, for the sentence after "MK500 не обнаружен
// через RAPI: ": its error, or, when the helper ran to its end (exit status 0) and reported no
// terminal, that status with the helper's last output line. Never empty.
std::string notConnectedCause(const Inspection& inspection);

class WinceInspector {
 public:
  WinceInspector(std::filesystem::path helper, clock::Clock& clock)
      : helper_(std::move(helper)), clock_(clock) {}

  // `force` skips the fresh cache (not the fallback).
  Inspection inspect(bool force);
  // Forgets the cached terminal, after a change the next inspection must see.
  void forget();

 private:
  struct Cached {
    InspectResult result;
    std::string text;
    clock::SteadyTime at;
  };
  bool cachedWithin(clock::Duration age) const REQUIRES(mu_);

  const std::filesystem::path helper_;
  clock::Clock& clock_;
  sync::Mutex mu_;  // held for a whole inspection, so that inspections never overlap
  std::optional<Cached> cache_ GUARDED_BY(mu_);
};

}  // namespace scanlume::manager
