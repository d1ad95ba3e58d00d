#pragma once

// The test's clock shared with the fake adb's devices: every pause of the code under test moves
// the time the devices' apps stamp their state with, so a device's "last heartbeat" and the
// manager's own times come from one clock.

#include <chrono>

#include "internal/clock/clock.h"
#include "testing/fakeadb/device_folder.h"

namespace scanlume::fakeadb {

class DeviceClock final : public clock::Clock {
 public:
  DeviceClock(const FakeAdb& adb, clock::Clock& inner) : adb_(adb), inner_(inner) { publish(); }

  clock::SystemTime now() const override { return inner_.now(); }
  clock::SteadyTime steadyNow() const override { return inner_.steadyNow(); }
  bool sleepUntil(clock::SteadyTime deadline, std::stop_token stop) override {
    const bool slept = inner_.sleepUntil(deadline, std::move(stop));
    publish();
    return slept;
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 clock::SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return inner_.waitUntil(lock, cv, deadline, std::move(stop), ready);
  }

 private:
  void publish() const {
    adb_.setNow(
        std::chrono::duration_cast<std::chrono::milliseconds>(inner_.now().time_since_epoch())
            .count());
  }

  const FakeAdb& adb_;
  clock::Clock& inner_;
};

}  // namespace scanlume::fakeadb
