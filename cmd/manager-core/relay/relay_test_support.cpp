/*
 * Implements a clock that moves only when told to, and the fixture that wires a delivery relay to
 * it. Sleeping moves both the steady and the system time by the same amount, records the wait and
 * then runs the hook, so timed code runs without real delay. The fixture builds the configuration
 * access in SetUp, and the relay is made on first use from pointers to the fixture's own members.
 */
#include "cmd/manager-core/relay/relay_test_support.h"

#include "cmd/manager-core/front/test_support.h"
#include "internal/runtimecfg/store.h"
#include "internal/sync/mutex.h"

namespace scanlume::managercore::testing {

clock::SystemTime RecordingClock::now() const {
  sync::Lock lock(mu_);
  return system_;
}

clock::SteadyTime RecordingClock::steadyNow() const {
  sync::Lock lock(mu_);
  return steady_;
}

bool RecordingClock::sleepUntil(clock::SteadyTime deadline, std::stop_token stop) {
  {
    sync::Lock lock(mu_);
    // A deadline already past counts as a wait of 0 and never moves time back. From steady time 0,
    // a deadline at 1500 ms records 1500, and the same deadline again records 0.
    const auto wait = std::max(deadline - steady_, clock::Duration::zero());
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    steady_ += wait;
    system_ += std::chrono::duration_cast<clock::SystemTime::duration>(wait);
  }
  // The lock is released by now, so the hook may call advance() or read the clock without
  // deadlock.
  if (onWait && !onWait()) return false;
  return !stop.stop_requested();
}

bool RecordingClock::waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&,
                               clock::SteadyTime deadline, std::stop_token stop,
                               const std::function<bool()>& ready) {
  // The sleep's result is dropped because the answer is ready() itself, asked again since the hook
  // may have changed it. If it holds at once, no wait is recorded.
  if (!ready()) sleepUntil(deadline, stop);
  return ready();
}

void RecordingClock::advance(clock::Duration duration) {
  sync::Lock lock(mu_);
  steady_ += duration;
  system_ += std::chrono::duration_cast<clock::SystemTime::duration>(duration);
}

std::vector<long> RecordingClock::waits() const {
  sync::Lock lock(mu_);
  return waits_;
}

void RecordingClock::clearWaits() {
  sync::Lock lock(mu_);
  waits_.clear();
}

void RelayTest::SetUp() {
  DataDirTest::SetUp();
  Result<testpg::Server> found = testServer();
  ASSERT_TRUE(found) << found.error().message;
  pg_ = *found;
  config_ = std::make_unique<ConfigAccess>(dir_, client_, closedURL(), clock_);
}

Result<testpg::Server> RelayTest::testServer() {
  return testpg::server();
}

void RelayTest::TearDown() {
  // The relay goes first, as it was given pointers to the hub and the configuration.
  relay_.reset();
  dataHub_.close();
  DataDirTest::TearDown();
}

void RelayTest::useDatabase(std::string mode, std::string database) {
  // Starts from the defaults, so a second call replaces earlier settings instead of adding to
  // them.
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = std::move(mode);
  config.pg_host = pg_.host;
  config.pg_port = pg_.port;
  config.pg_database = database.empty() ? pg_.database : std::move(database);
  config.pg_user = pg_.scram.user;
  config.pg_password = pg_.scram.password;
  ASSERT_TRUE(configStore_.save(config));
}

// The result points into the fixture, so it must not outlive the test.
RelayContext RelayTest::context(RelayJobOptions options) {
  return {.dataDir = dir_,
          .clock = &clock_,
          .config = config_.get(),
          .dataHub = &dataHub_,
          .builtins = &builtins_,
          .options = options};
}

DeliveryRelay& RelayTest::relay() {
  if (!relay_) relay_ = std::make_unique<DeliveryRelay>(context());
  return *relay_;
}

json::Value parsedJSON(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  EXPECT_TRUE(value) << text;
  // EXPECT_TRUE doesn't stop the test, so bad text yields a default value instead of reading a
  // failed result.
  return value ? *value : json::Value();
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const std::size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

}  // namespace scanlume::managercore::testing
