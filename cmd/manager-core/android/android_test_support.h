#pragma once

// The core over a fake adb (testing/fakeadb) configured as its adb_path, with PATH emptied so
// that no adb of the machine is found.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/clock.h"
#include "internal/runtimecfg/store.h"
#include "testing/fakeadb/device_folder.h"

namespace scanlume::managercore::testing {

// Real time for the waits on programs, while pauses pass at once and are recorded; the wall
// clock starts at a fixed time and moves with the pauses.
class PauseRecordingClock final : public clock::Clock {
 public:
  explicit PauseRecordingClock(clock::SystemTime start) : start_(start) {}

  clock::SystemTime now() const override {
    return start_ + std::chrono::duration_cast<clock::SystemTime::duration>(skipped());
  }
  clock::SteadyTime steadyNow() const override {
    return clock::systemClock().steadyNow() + skipped();
  }
  bool sleepUntil(clock::SteadyTime deadline, std::stop_token) override {
    const clock::Duration pause =
        std::chrono::round<std::chrono::milliseconds>(deadline - steadyNow());
    std::lock_guard lock(mu_);
    pauses_.push_back(pause);
    skipped_ += pause.count();
    return true;
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 clock::SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return clock::systemClock().waitUntil(lock, cv, deadline - skipped(), std::move(stop), ready);
  }

  std::vector<clock::Duration> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  clock::Duration skipped() const { return clock::Duration(skipped_.load()); }

  clock::SystemTime start_;
  std::atomic<clock::Duration::rep> skipped_ = 0;
  mutable std::mutex mu_;
  std::vector<clock::Duration> pauses_;
};

class AndroidTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(path("empty-path"));
    ::setenv("PATH", path("empty-path").c_str(), 1);
    adb_.emplace(path("fake"), SCANLUME_FAKE_ADB_BIN);
  }

  // Saves adb_path: the fake adb, or the given path.
  void configureADB(std::optional<std::string> adbPath = std::nullopt) {
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.adb_path = adbPath ? *adbPath : adb().program().string();
    ASSERT_TRUE(configStore_.save(config));
  }

  std::string savedADBPath() { return configStore_.load().value().adb_path; }

  const fakeadb::FakeAdb& adb() const { return *adb_; }

  std::optional<fakeadb::FakeAdb> adb_;
};

}  // namespace scanlume::managercore::testing
