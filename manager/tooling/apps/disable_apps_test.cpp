/*
 * Drives disableExtraApps through a real CoreClient against a fake core serving the two package
 * routes from an in-memory table. An apply changes the table that the next list returns, so the
 * whole cycle of choosing, applying and checking runs as it would with a device. Failures are
 * scripted in two ways: lists that fail by their number, and apps that outlive a given number of
 * applies. The tests then count lists, applies and recorded pauses. The last test replaces the
 * apply route to hold a call open while a stop arrives.
 */
#include "manager/tooling/apps/disable_apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/clock/pause_recording_clock.h"
#include "internal/json/json.h"
#include "internal/text/text.h"
#include "manager/shell/replies/replies.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;

// The space and the "&" reach the list route intact only if the caller escapes the serial in the
// query.
constexpr std::string_view kSerial = "R1 &x";

// The manager core's package routes over a device's package table: an apply disables what it
// names, except apps Android keeps enabled for a number of further applies.
class DisableAppsTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the folder comes first because the
  // core, the client and the event log use its path, and the job comes after the registry that
  // creates it.
  testsupport::TempDir dir;
  fakemanagercore::FakeCore core{dir.path()};
  httpclient::Client http;
  CoreClient coreClient{DataFolder{dir.path()}, core.address(), http};
  clock::PauseRecordingClock clock{clock::SystemTime(std::chrono::seconds(1767225600))};
  EventLog events{DataFolder{dir.path()}};
  JobRegistry jobs{events, clock};
  AppsContext apps{.core = coreClient, .jobs = jobs, .clock = clock};
  std::shared_ptr<Job> job = jobs.add("prepare-1", "start");

  // The route handlers take this lock while serving a call, so a test must not hold it while
  // disableExtraApps runs; the handler would wait for the test and the test for the handler.
  std::mutex mu;
  json::Array packages;                           // guarded by mu
  std::map<std::string, int> stubborn;            // applies an app survives; guarded by mu
  std::vector<std::vector<std::string>> applied;  // guarded by mu
  int listRequests = 0;                           // guarded by mu
  std::set<int> failingLists;  // numbers of the list requests that fail; guarded by mu

  void SetUp() override {
    core.serve(
        "/api/packages", [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
          std::lock_guard lock(mu);
          // Counted before the failure test, so the first request is number 1 and failed requests
          // use up numbers too.
          ++listRequests;
          EXPECT_EQ(request.query("serial"), kSerial);
          if (failingLists.contains(listRequests)) {
            return writeFailure(w, 502, "adb: device offline");
          }
          writeReply(w, 200, json::Object{{"ok", true}, {"packages", packages}, {"user_id", 0}});
        });
    core.serve("/api/packages/apply",
               [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
                 const json::Value body = json::parse(request.readAll(1 << 20).value()).value();
                 std::lock_guard lock(mu);
                 EXPECT_EQ(body.find("serial")->asString(), kSerial);
                 EXPECT_EQ(body.find("action")->asString(), "disable");
                 std::vector<std::string> ids;
                 for (const json::Value& id : body.find("packages")->asArray())
                   ids.push_back(id.asString());
                 // Recorded before the table changes, so an apply that an app survives is counted
                 // as well.
                 applied.push_back(ids);
                 for (json::Value& package : packages) {
                   // The listed name may have spaces around it while the ids sent do not, so it is
                   // trimmed before the comparison.
                   const std::string name(text::trim(package.find("name")->asString()));
                   if (std::find(ids.begin(), ids.end(), name) == ids.end()) continue;
                   // With a count of 1 the first apply is survived (1 > 0, leaving 0) and the
                   // second one disables. A name without an entry starts at 0 and is disabled at
                   // once.
                   if (stubborn[name]-- > 0) continue;
                   *package.find("enabled") = false;
                 }
                 writeReply(w, 200, json::Object{{"ok", true}, {"logs", json::Array{}}});
               });
  }

  void deviceHas(std::string_view list) {
    std::lock_guard lock(mu);
    packages = json::parse(list).value().asArray();
  }

  std::string eventLog() const {
    std::ifstream in(events.path());
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // The job's last line, with its time stamp.
  std::string lastLine() const {
    const json::Value view = jobs.view(*job);
    return view.find("Logs")->asArray().back().asString();
  }
};

TEST_F(DisableAppsTest, OnlyEnabledAppsOfTheTableAreDisabled) {
  // Only the first two rows may be sent, the second without its spaces. The others are already
  // disabled, have a string or nothing for "enabled", or are enabled apps that must be left
  // running.
  deviceHas(R"([
    {"name":"com.android.chrome","enabled":true},
    {"name":" com.google.android.youtube ","enabled":true},
    {"name":"com.google.android.gm","enabled":false},
    {"name":"com.android.vending","enabled":"true"},
    {"name":"com.android.calculator2"},
    {"name":"com.scanlume.client","enabled":true},
    {"name":"net.christianbeier.droidvnc_ng","enabled":true},
    {"name":"com.example.shop","enabled":true}])");
  EXPECT_EQ(disableExtraApps(apps, *job, kSerial), true);
  std::lock_guard lock(mu);
  EXPECT_THAT(applied,
              ElementsAre(ElementsAre("com.android.chrome", "com.google.android.youtube")));
  // One list to choose from and one check. That check already agrees, so no pause follows.
  EXPECT_EQ(listRequests, 2);
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_THAT(lastLine(), EndsWith("  Лишние приложения отключены: 2"));
}

TEST_F(DisableAppsTest, NothingEnabledSendsNothingAndChecksOnce) {
  deviceHas(R"([{"name":"com.android.chrome","enabled":false},
                {"name":"com.example.shop","enabled":true}])");
  EXPECT_EQ(disableExtraApps(apps, *job, kSerial), false);
  std::lock_guard lock(mu);
  EXPECT_TRUE(applied.empty());
  // The check runs although nothing was chosen; with no wanted states it finds no difference and
  // ends the loop.
  EXPECT_EQ(listRequests, 2);
  EXPECT_THAT(lastLine(), EndsWith("  Лишние приложения уже отключены"));
}

TEST_F(DisableAppsTest, AnAppAndroidKeepsEnabledIsResentTwiceThenFailsTheStep) {
  deviceHas(R"([{"name":"com.android.chrome","enabled":true},
                {"name":"com.android.egg","enabled":true}])");
  // An app surviving 1 apply goes off with the first re-send (2 applies), and one surviving 2 with
  // the second (3 applies). At 3 it outlives the first apply and both re-sends, and the step
  // fails.
  const struct {
    int survives;
    bool ok;
    std::size_t applies;
  } cases[] = {{1, true, 2}, {2, true, 3}, {3, false, 3}};
  for (const auto& c : cases) {
    {
      // The inner block frees the lock before the call below. The table, the counts and the record
      // are reset, because each case leaves the apps and counters changed.
      std::lock_guard lock(mu);
      for (json::Value& package : packages) *package.find("enabled") = true;
      stubborn = {{"com.android.egg", c.survives}};
      applied.clear();
    }
    const auto disabled = disableExtraApps(apps, *job, kSerial);
    std::lock_guard lock(mu);
    EXPECT_EQ(disabled.has_value(), c.ok) << c.survives;
    EXPECT_EQ(applied.size(), c.applies) << c.survives;
    // The first apply names both apps. Later ones name only the app still enabled, since the other
    // went off at once.
    for (std::size_t i = 1; i < applied.size(); ++i) {
      EXPECT_THAT(applied[i], ElementsAre("com.android.egg"));
    }
    if (!c.ok) {
      EXPECT_EQ(disabled.error().message,
                "Android не подтвердил отключение приложений: com.android.egg");
    }
  }
  EXPECT_NE(eventLog().find("Проверка отключённых приложений 2/3: повтор для com.android.egg"),
            std::string::npos);
  // One pause for the first case and two for each of the others: 1 + 2 + 2 = 5.
  EXPECT_EQ(clock.pauses(), std::vector<clock::Duration>(5, 1200ms));
}

TEST_F(DisableAppsTest, TheCoresFailuresReachThePreparation) {
  deviceHas(R"([{"name":"com.android.chrome","enabled":true}])");
  {
    std::lock_guard lock(mu);
    // The first call uses up number 1 and stops there. The second call reads its list as number 2,
    // fails its first check as 3 and passes the next as 4.
    failingLists = {1, 3};  // this reading, then the next call's first check
  }
  const auto unread = disableExtraApps(apps, *job, kSerial);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "adb: device offline");

  // A check that fails once is followed by a clean one.
  EXPECT_EQ(disableExtraApps(apps, *job, kSerial), true);

  core.setReply(
      "/api/packages/apply", 502,
      json::Value::object(
          {{"ok", false}, {"error", "не удалось применить состояние Android-приложений"}}));
  {
    std::lock_guard lock(mu);
    // The call before turned the app off. Unless it is enabled again nothing would be chosen, no
    // apply sent and the refusal never met.
    for (json::Value& package : packages) *package.find("enabled") = true;
  }
  const auto refused = disableExtraApps(apps, *job, kSerial);
  ASSERT_FALSE(refused);
  // The core's own error text follows the step's prefix, so the cause stays visible to the caller.
  EXPECT_EQ(refused.error().message,
            "команда отключения приложений завершилась ошибкой: не удалось применить состояние "
            "Android-приложений");
}

// The manager ending while the core applies the disabling: the stop ends the call under way
// with kind aborted and sends nothing more; a stop that came first sends nothing at all.
TEST_F(DisableAppsTest, AStopEndsTheDisablingAtOnce) {
  deviceHas(R"([{"name":"com.android.chrome","enabled":true}])");
  std::atomic<bool> applying = false;
  std::atomic<bool> callerLeft = false;
  // Replaces the route from SetUp. It gives no answer until the client has gone, so the apply is
  // still under way when the stop comes.
  core.serve("/api/packages/apply", [&](httpserver::Request& request, httpserver::ResponseWriter&) {
    // The client's leaving is watched for once its request has been read whole.
    (void)request.readAll(1 << 20);
    const std::stop_token gone = request.clientGone();
    applying = true;
    callerLeft = testsupport::eventually([&] { return gone.stop_requested(); }, 3min);
  });
  std::stop_source stop;
  // The copy shares the core, the jobs and the clock by reference; only its stop token differs.
  AppsContext stoppable = apps;
  stoppable.stop = stop.get_token();
  // Runs on another thread because the call blocks in the apply while this thread requests the
  // stop.
  auto disabling =
      std::async(std::launch::async, [&] { return disableExtraApps(stoppable, *job, kSerial); });
  // Without this wait the stop could arrive before the apply and the test would cover the other
  // case, the one at its end.
  ASSERT_TRUE(testsupport::eventually([&] { return applying.load(); }));
  stop.request_stop();
  // Well below the 60 s the client gives one call: only the stop ends it sooner.
  ASSERT_EQ(disabling.wait_for(40s), std::future_status::ready);
  const auto disabled = disabling.get();
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().kind, ErrorKind::aborted);
  // The handler may notice the closed connection a little after the caller has returned, so this
  // is polled.
  EXPECT_TRUE(testsupport::eventually([&] { return callerLeft.load(); }));
  {
    std::lock_guard lock(mu);
    // Only the list that chose the app was read: the aborted apply returns before the first check.
    EXPECT_EQ(listRequests, 1);
  }

  const auto before = disableExtraApps(stoppable, *job, kSerial);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, ErrorKind::aborted);
  std::lock_guard lock(mu);
  // Still 1: with the stop already requested, not even the first list reaches the core.
  EXPECT_EQ(listRequests, 1);
}

}  // namespace
}  // namespace scanlume::manager
