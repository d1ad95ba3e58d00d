/*
 * Drives the worker through whole passes against a fake service, a real catalog file and a
 * hand-driven clock. Most tests call runOnce directly, change the service or configuration between
 * passes, and then check the phase, failure count and lookups. Counting requests to the full
 * snapshot endpoint shows whether a pass rebuilt the catalog or only applied changes. The resync
 * test holds a pass halfway on a second thread, and the last test runs the real loop and moves the
 * clock step by step.
 */
#include "internal/catalogsync/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/catalogsync/worker_test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::catalogsync {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::sampleProducts;

const fake1c::Reply kUnavailable{503, "text/plain", "Service Unavailable", {}};

std::int64_t retryAfter(Worker& worker) {
  return worker.Status().find("retry_after_sec")->toInt64().value();
}

TEST(RetryDelay, DoublesUpToFiveMinutes) {
  // Six failures would give 480 s and are cut to 300; 1000 shows that the doubling stops at the
  // cap instead of overflowing.
  const std::pair<int, int> cases[] = {{0, 15},  {1, 15},  {2, 30},  {3, 60},
                                       {4, 120}, {5, 240}, {6, 300}, {1000, 300}};
  for (auto [failures, seconds] : cases) EXPECT_EQ(retryDelay(failures).count(), seconds);
}

TEST(Worker, FirstPassBuildsTheCatalogAndReportsIt) {
  Harness h;
  EXPECT_FALSE(h.worker->Ready());
  EXPECT_EQ(h.worker->phase(), "starting");
  h.syncOK();
  EXPECT_TRUE(h.worker->Ready());
  EXPECT_EQ(h.priceOf(2), "100.50");

  const json::Value status = h.worker->Status();
  // Both sides are compared as written text, so the order of keys matters as well as their values.
  // The stamps show the manual clock's start because nothing has advanced it; last_full_sync_at is
  // taken from the answer itself, so its value is not pinned here.
  const json::Object want{
      {"api2_supported", true},
      {"barcode_count", 3},
      {"configuration", "Розница 2.3"},
      {"configured_configuration", "retail23"},
      {"current_revision", 1},
      {"last_attempt_at", "2024-01-01T00:00:00Z"},
      {"last_delta_sync_at", "2024-01-01T00:00:00Z"},
      {"last_error", ""},
      {"last_full_sync_at", status.find("last_full_sync_at")->asString()},
      {"last_successful_sync_at", "2024-01-01T00:00:00Z"},
      {"path", h.catalogPath()},
      {"phase", "ready"},
      {"product_count", 3},
      {"ready", true},
      {"retry_after_sec", 15},
      {"snapshot_revision", 1},
      {"source", "Магазин 1"},
      {"source_isolation", "atomic_replace"},
      {"syncing", false},
  };
  EXPECT_EQ(json::write(status), json::write(json::Value(want)));
}

TEST(Worker, PhasesAndBackoff) {
  Harness h;
  h.service.replaceReplies("/sync/status", kUnavailable);
  // With no usable catalog the phase is the fallback one, and each pass adds a failure even though
  // checking_api2 is set in between. Three failures give 15, 30, then 60 s.
  for (int pass = 1; pass <= 3; ++pass) {
    h.worker->runOnce();
    EXPECT_EQ(h.worker->phase(), "legacy_http_fallback");
    EXPECT_EQ(h.worker->failureCount(), pass);
  }
  EXPECT_EQ(retryAfter(*h.worker), 60);
  EXPECT_EQ(h.lastError(), "HTTP 503: Service Unavailable");
  EXPECT_EQ(h.storedError(), "");  // not a logged failure

  h.service.clearReplacement("/sync/status");
  h.syncOK();
  EXPECT_EQ(retryAfter(*h.worker), 15);

  // The service goes away while the catalog is usable: lookups go on from it.
  h.service.replaceReplies("/sync/status", kUnavailable);
  h.worker->runOnce();
  // The good pass reset the count, so these two failures give 30 s rather than continuing from the
  // earlier three.
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "offline_cache");
  EXPECT_EQ(retryAfter(*h.worker), 30);
  EXPECT_TRUE(h.finds(0));

  // Adds a third failure to the two offline ones. Status loads the configuration as well, which is
  // why configured_configuration is empty while the error lasts.
  h.failConfig(Error("config.json: unreadable"));
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "config_error");
  EXPECT_EQ(h.worker->failureCount(), 3);
  EXPECT_TRUE(h.finds(0));  // usability untouched
  EXPECT_EQ(h.worker->Status().find("configured_configuration")->asString(), "");
  h.failConfig(std::nullopt);

  // An address that fails normalization takes lookups away, unlike an unreadable configuration,
  // and is the fourth failure in a row.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.ws_base_url = "srv/base"; });
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "invalid_http_settings");
  EXPECT_EQ(h.lastError(), "invalid HTTP source URL");
  EXPECT_EQ(h.worker->failureCount(), 4);
  EXPECT_FALSE(h.finds(0));

  // A blank address is trimmed to empty and counts as waiting, not failing, so the count returns
  // to 0 and the wait to 15 s.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.ws_base_url = " "; });
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "waiting_for_http_settings");
  EXPECT_EQ(retryAfter(*h.worker), 15);
  EXPECT_EQ(h.lastError(), "invalid HTTP source URL");  // the catalog's stored text shows
}

TEST(Worker, PostgreSQLModeTakesLookupsAway) {
  Harness h;
  h.syncOK();
  // Lookups consult only the stored usable flag, so an edited configuration has no effect until a
  // pass reads it.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.source_connection_mode = "pg"; });
  EXPECT_TRUE(h.finds(0));  // until the next pass
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "disabled_for_postgresql");
  EXPECT_FALSE(h.worker->Ready());
  EXPECT_FALSE(h.finds(0));
  EXPECT_FALSE(h.worker->Status().find("ready")->asBool());
  EXPECT_EQ(h.worker->failureCount(), 0);
}

TEST(Worker, ServiceWithoutFullAPI2OrWithAnotherSchema) {
  Harness h;
  // Only the full snapshot support is withdrawn; any one of the three API conditions failing is
  // enough for the fallback.
  h.service.editStatus([](api2::Status& s) { s.full_snapshot_supported = false; });
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "legacy_http_fallback");
  EXPECT_EQ(h.lastError(), "HTTP source does not advertise API 2.0 full synchronization");

  h.service.editStatus([](api2::Status& s) {
    s.full_snapshot_supported = true;
    s.schema_version = 3;
  });
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "unsupported_schema");
  EXPECT_EQ(h.lastError(), "unsupported API schema_version=3");
  // A schema failure goes through failLogged, so its text is found in the catalog file too, unlike
  // that of the fallback above.
  EXPECT_EQ(h.storedError(), "unsupported API schema_version=3");
}

TEST(Worker, ConfigurationMismatchStopsLookups) {
  Harness h;
  h.syncOK();
  // The service now reports a configuration that the selected retail23 does not accept, so the
  // prices already held may no longer answer.
  h.service.editStatus([](api2::Status& s) { s.configuration = "Розница, редакция 3.0"; });
  h.worker->runOnce();
  EXPECT_EQ(h.worker->phase(), "configuration_mismatch");
  EXPECT_EQ(h.lastError(),
            "конфигурация источника не совпадает: в Admin выбрана retail23, HTTP API отвечает "
            "Розница, редакция 3.0");
  EXPECT_FALSE(h.finds(0));

  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.source_configuration = "custom"; });
  h.syncOK();  // a new source configuration: rebuilt from a snapshot
  EXPECT_EQ(h.service.calls("/sync/full/start").size(), 2u);
}

TEST(Worker, SourceKeySettingsDecideRebuilds) {
  Harness h;
  h.syncOK();
  // Each full snapshot starts with one such request, so the count rises by one per rebuild and
  // stays put when a pass applies only changes.
  auto snapshots = [&] { return h.service.calls("/sync/full/start").size(); };

  // The password is not part of the source key: new credentials for the same user keep the
  // catalog.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.ws_password = "new"; });
  h.syncOK();
  EXPECT_EQ(snapshots(), 1u);

  // The second price type counts only while the second price is shown.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.price_type_2_id = "opt"; });
  h.syncOK();
  EXPECT_EQ(snapshots(), 1u);
  EXPECT_EQ(h.service.calls("/sync/changes").back().rawQuery, "limit=500");

  // Showing the second price brings its type into both the source key and the requests, so the
  // same "opt" set earlier now forces a rebuild.
  h.editConfig([](runtimecfg::RuntimeConfig& c) {
    c.bundle.payload.settings = json::Object{{"show_second_price", true}};
  });
  h.syncOK();
  EXPECT_EQ(snapshots(), 2u);
  EXPECT_EQ(h.service.calls("/sync/changes").back().rawQuery, "limit=500&price_type_2=opt");

  // The blanks are trimmed before the request is built, hence price_type_1=retail in the query.
  // The new type changes the key and causes the third snapshot.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.price_type_1_id = " retail "; });
  h.syncOK();
  EXPECT_EQ(snapshots(), 3u);
  EXPECT_NE(h.service.calls("/sync/full/page").back().rawQuery.find("price_type_1=retail&"),
            std::string::npos);
  EXPECT_TRUE(h.finds(0));
}

TEST(Worker, AnEarlierCatalogAnswersFromTheStart) {
  Harness h;
  h.syncOK();
  // The old worker goes first, so its catalog is closed before the next one opens the same file.
  // The new worker then judges the catalog in NewWorker, without a pass.
  h.worker.reset();
  h.worker = h.newWorker();
  EXPECT_TRUE(h.worker->Ready());
  EXPECT_EQ(h.worker->phase(), "starting");
  EXPECT_TRUE(h.finds(1));

  h.worker.reset();
  // The user name does belong to the source key, so the same file is refused under another user.
  h.editConfig([](runtimecfg::RuntimeConfig& c) { c.ws_username = "other"; });
  h.worker = h.newWorker();
  EXPECT_FALSE(h.worker->Ready());
}

TEST(Worker, ResyncKeepsTheOldCatalogAnsweringWhileItRuns) {
  Harness h;
  h.syncOK();
  h.service.setCatalog(sampleProducts(100, 3));
  h.service.editStatus([](api2::Status& s) { s.full_resync_required = true; });

  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> held = false;
  h.service.tamper("/sync/full/page", [&](int, json::Object&) {
    // Only the first page request is held. Later ones pass straight through, and a second
    // set_value on the promise would throw.
    if (held.exchange(true)) return;
    entered.set_value();
    released.wait();
  });
  // The pass needs its own thread because it blocks inside the page request while this thread
  // inspects the worker.
  std::thread pass([&] { h.worker->runOnce(); });
  const bool reached =
      entered.get_future().wait_for(testsupport::kPatience) == std::future_status::ready;
  if (reached) {
    EXPECT_EQ(h.worker->phase(), "full_snapshot");
    EXPECT_TRUE(h.worker->Status().find("syncing")->asBool());
    // The source key still matches and only a resync was asked for, so the usable flag stays set
    // and product 0 is still found. Product 100 appears only after the swap.
    EXPECT_TRUE(h.worker->Ready());
    EXPECT_TRUE(h.finds(0));
    EXPECT_FALSE(h.finds(100));
  }
  // Release and join come before the assertion: a pass still held would block the join, and
  // returning early with a joinable std::thread would end the program.
  release.set_value();
  pass.join();
  ASSERT_TRUE(reached);
  EXPECT_EQ(h.worker->phase(), "ready");
  EXPECT_FALSE(h.finds(0));
  EXPECT_TRUE(h.finds(100));
  EXPECT_FALSE(h.snapshotLeftBehind());
}

// Waits (in real time) until the service has seen `count` status calls.
bool statusCalls(fake1c::Service& service, size_t count) {
  return testsupport::eventually([&] { return service.calls("/sync/status").size() >= count; });
}

TEST(Worker, RunWaitsOnTheClockBetweenPasses) {
  Harness h;
  h.service.replaceReplies("/sync/status", kUnavailable);
  h.worker->Start();
  // The loop must already be asleep before time moves; otherwise its deadline would be counted
  // from the advanced time and the exact steps below would miss it.
  ASSERT_TRUE(h.clock.waitForSleepers(1));

  h.clock.advance(1999ms);
  // One millisecond short of the 2 s first delay nothing may have been asked yet; the next advance
  // reaches it exactly.
  EXPECT_EQ(h.service.calls("/sync/status").size(), 0u);
  h.clock.advance(1ms);
  ASSERT_TRUE(statusCalls(h.service, 1));
  ASSERT_TRUE(h.clock.waitForSleepers(1));

  // After failures the waits are 15 s, then 30 s.
  for (auto [wait, calls] : {std::pair{15s, 2u}, std::pair{30s, 3u}}) {
    h.clock.advance(wait - 1s);
    // A second before the wait ends the count is unchanged, which proves the wait is not shorter
    // than expected.
    EXPECT_EQ(h.service.calls("/sync/status").size(), calls - 1);
    h.clock.advance(1s);
    ASSERT_TRUE(statusCalls(h.service, calls));
    ASSERT_TRUE(h.clock.waitForSleepers(1));
  }
  h.worker.reset();  // stops the loop while it waits
}

}  // namespace
}  // namespace scanlume::catalogsync
