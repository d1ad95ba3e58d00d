#pragma once

// The delivery relay's parts over a fresh data folder for its tests: the configuration names
// the real PostgreSQL test server as the store's database, and the clock records every wait and
// lets it pass at once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/relay/relay_jobs.h"
#include "cmd/manager-core/relay/relay_loop.h"
#include "cmd/manager-core/shared/config_access.h"
#include "internal/httpclient/client.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/test_support.h"
#include "internal/sync/mutex.h"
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
  mutable sync::Mutex mu_;
  clock::SystemTime system_ GUARDED_BY(mu_){std::chrono::seconds(1704067200)};
  clock::SteadyTime steady_ GUARDED_BY(mu_){};
  std::vector<long> waits_ GUARDED_BY(mu_);
};

class RelayTest : public runtimecfg::testing::DataDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The server the relay's configuration names: the one the ctest fixture started, unless a
  // test brings its own.
  virtual Result<testpg::Server> testServer();

  // Saves config.json with the source mode and the test server's sign-in, to its main database
  // or the one named.
  void useDatabase(std::string mode = "pg", std::string database = {});
  // What the relay is given, with these job options; configuration changes reach it at once.
  RelayContext context(RelayJobOptions options = {});
  // The relay over context() (made once).
  DeliveryRelay& relay();

  testpg::Server pg_;
  RecordingClock clock_;
  httpclient::Client client_;
  std::unique_ptr<ConfigAccess> config_;
  // The DataHub of the data folder; opened by the tests that need it.
  DataHub dataHub_;
  RelayBuiltins builtins_;
  std::unique_ptr<DeliveryRelay> relay_;
};

json::Value parsedJSON(std::string_view text);

// `text` with the first `from` in it replaced by `to` (a failure when it holds none).
std::string replaced(std::string_view text, std::string_view from, std::string_view to);

}  // namespace scanlume::managercore::testing
