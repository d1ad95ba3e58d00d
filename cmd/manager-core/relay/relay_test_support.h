#pragma once

// A manager core over a fresh data folder for the delivery relay's tests: its configuration
// names the real PostgreSQL test server as the store's database, and its clock records every
// wait and lets it pass at once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/manager-core/front/core.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/test_support.h"
#include "testing/postgres/test_postgres.h"

namespace scanlume::managercore::testing {

// Waits pass at once; each is recorded, and a hook may act (or ask the task to stop) in it.
class RecordingClock final : public clock::Clock {
 public:
  clock::SystemTime now() const override;
  clock::SteadyTime steadyNow() const override;
  bool sleepUntil(clock::SteadyTime deadline, std::stop_token stop) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 clock::SteadyTime deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override;

  // Moves time on without a wait.
  void advance(clock::Duration duration);
  // The waits so far, in whole milliseconds.
  std::vector<long> waits() const;
  void clearWaits();
  // Runs in every wait, after time has moved; false ends the wait as stopped.
  std::function<bool()> onWait;

 private:
  mutable std::mutex mu_;
  clock::SystemTime system_{std::chrono::seconds(1704067200)};
  clock::SteadyTime steady_{};
  std::vector<long> waits_;
};

class RelayTest : public runtimecfg::testing::DataDirTest {
 protected:
  void SetUp() override;

  // Saves config.json with the source mode and the test server's sign-in.
  void useDatabase(std::string mode = "pg");
  // Builds the core (once) with these job options.
  Core& core(RelayJobOptions options = {});

  testpg::Server pg_;
  RecordingClock clock_;
  std::unique_ptr<Core> core_;
};

json::Value parsedJSON(std::string_view text);

}  // namespace scanlume::managercore::testing
