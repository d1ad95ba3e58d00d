#include "internal/clock/manual_clock.h"

namespace scanlume::clock {

ManualClock::ManualClock(SystemTime start) : system_(start), steady_(SteadyTime{}) {}
SystemTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return system_;
}
SteadyTime ManualClock::steadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}
bool ManualClock::sleepUntil(SteadyTime, std::stop_token) {
  return false;
}
bool ManualClock::waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, SteadyTime,
                            std::stop_token, const std::function<bool()>& ready) {
  return ready();
}
void ManualClock::advance(Duration) {}
void ManualClock::setNow(SystemTime time) {
  std::lock_guard lock(mu_);
  system_ = time;
}
size_t ManualClock::sleepers() const {
  return 0;
}
bool ManualClock::waitForSleepers(size_t, std::chrono::milliseconds) const {
  return false;
}

}  // namespace scanlume::clock
