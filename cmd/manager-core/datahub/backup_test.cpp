#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/manager-core/datahub/backup_scheduler.h"
#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/front/test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/sync/mutex.h"
#include "testing/support/eventually.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::RawResponse;

// The machine's local time on 14 February 2024 at the hour given.
clock::SystemTime localTime(int day, int hour, int minute = 0) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

std::size_t foldersOf(const fs::path& folder) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// Once armed, holds the first backup on request that is made, before its check, until another
// run has made its own backup in the meantime or has to wait for the held one's turn: the
// moment a later backup could prune the held one's folder comes in every run.
class FirstRunHeld {
 public:
  void arm() {
    sync::Lock lock(mu_);
    armed_ = true;
  }

  void reached(std::string_view step, const std::string& /*folder*/) {
    sync::Lock lock(mu_);
    if (!armed_) return;
    if (step == "made" && !holding_) {
      holding_ = true;
      othersMoved_.wait(lock.native(), [&]() REQUIRES(mu_) { return anotherMoved_; });
      return;
    }
    anotherMoved_ = true;
    othersMoved_.notify_all();
  }

 private:
  sync::Mutex mu_;
  std::condition_variable othersMoved_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool holding_ GUARDED_BY(mu_) = false;
  bool anotherMoved_ GUARDED_BY(mu_) = false;
};

class BackupTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    startCore(CoreOptions{
        .clock = &clock_,
        .observeBackupRuns = [this](std::string_view step,
                                    const std::string& folder) { held_.reached(step, folder); }});
  }
  std::size_t backups(std::string_view kind) const { return foldersOf(dir_ / "recovery" / kind); }

  json::Value settings() {
    const json::Value body = reply(Call("GET", "/api/settings/backup"), 200);
    const json::Value* backup = body.find("backup");
    return backup != nullptr ? *backup : json::Value();
  }

  clock::ManualClock clock_{localTime(14, 5)};
  FirstRunHeld held_;
};

TEST_F(BackupTest, WithoutTheHubTheRoutesAnswer503AfterTheirMethodTest) {
  reply(Call("GET", "/api/settings/backup"), 503);
  reply(Call("PUT", "/api/settings/backup"), 503);
  reply(Call("POST", "/api/settings/backup/run"), 503);
  reply(Call("GET", "/api/settings/backup/run"), 405);
  backupScheduler(core().dataHub(), clock_, {});  // no hub: returns at once
}

TEST_F(BackupTest, SettingsAreNormalisedAndKeepWhatTheBodyLeavesOut) {
  openDataHub();
  const json::Value fresh = reply(Call("GET", "/api/settings/backup"), 200);
  EXPECT_EQ(*fresh.find("last_backup_at"), json::Value(0));
  EXPECT_EQ(*fresh.find("last_backup_path"), json::Value(""));
  EXPECT_EQ(*fresh.find("last_backup_error"), json::Value(""));
  EXPECT_EQ(*fresh.find("backup"),
            json::parse(R"({"enabled":false,"keep_hourly":24,"keep_daily":7,"interval_hours":1,)"
                        R"("daily_hour":2,"updated_at":0})")
                .value());

  struct Case {
    std::string body;
    std::int64_t keepHourly;
    std::int64_t keepDaily;
    std::int64_t interval;
    std::int64_t hour;
  };
  const std::vector<Case> cases = {
      {R"({"keep_hourly":5,"keep_daily":9,"interval_hours":6,"daily_hour":4})", 5, 9, 6, 4},
      {R"({"keep_hourly":0})", 24, 7, 6, 4},  // absent interval and hour stay
      {R"({"interval_hours":null,"daily_hour":null})", 24, 7, 6, 4},
      {R"({"interval_hours":3,"daily_hour":24})", 24, 7, 1, 2},
      {R"({"interval_hours":12,"daily_hour":-1})", 24, 7, 12, 2},
      {R"({"interval_hours":24,"daily_hour":0})", 24, 7, 24, 0},
  };
  for (const Case& c : cases) {
    const json::Value stored =
        *reply(Call("POST", "/api/settings/backup", c.body), 200).find("backup");
    EXPECT_EQ(*stored.find("keep_hourly"), json::Value(c.keepHourly)) << c.body;
    EXPECT_EQ(*stored.find("keep_daily"), json::Value(c.keepDaily)) << c.body;
    EXPECT_EQ(*stored.find("interval_hours"), json::Value(c.interval)) << c.body;
    EXPECT_EQ(*stored.find("daily_hour"), json::Value(c.hour)) << c.body;
    EXPECT_EQ(stored, settings());
  }

  const json::Value before = settings();
  const json::Value refused =
      reply(Call("POST", "/api/settings/backup", R"({"enabled":true,"external_path":"  "})"), 400);
  EXPECT_EQ(*refused.find("error"), json::Value("external_backup_path_required"));
  reply(Call("POST", "/api/settings/backup", R"({"keep_daily":"7"})"), 400);
  reply(Call("POST", "/api/settings/backup", ""), 400);
  reply(Call("DELETE", "/api/settings/backup"), 405);
  EXPECT_EQ(settings(), before);

  const json::Value enabled = *reply(Call("POST", "/api/settings/backup",
                                          R"({"enabled":true,"external_path":" /mnt/copy "})"),
                                     200)
                                   .find("backup");
  EXPECT_EQ(*enabled.find("external_path"), json::Value("/mnt/copy"));
  EXPECT_EQ(*enabled.find("enabled"), json::Value(true));
}

TEST_F(BackupTest, BackupOnRequestIsVerifiedAndOfAnAllowedKind) {
  openDataHub();
  struct Case {
    Call request;
    std::string kind;
  };
  Call declaredEmpty("POST", "/api/settings/backup/run");
  declaredEmpty.headers.push_back("Content-Length: 0");
  const std::vector<Case> cases = {
      {Call("POST", "/api/settings/backup/run"), "manual"},
      {declaredEmpty, "manual"},
      {Call("POST", "/api/settings/backup/run", R"({"kind":" Pre-Update "})"), "pre-update"},
      {Call("POST", "/api/settings/backup/run", R"({"kind":"pre-migration"})"), "pre-migration"},
      {Call("POST", "/api/settings/backup/run", R"({})"), "manual"},
  };
  for (const Case& c : cases) {
    const json::Value body = reply(c.request, 200);
    EXPECT_EQ(*body.find("verified"), json::Value(true)) << c.request.body;
    EXPECT_EQ(*body.find("kind"), json::Value(c.kind)) << c.request.body;
    const fs::path folder = body.find("path")->asString();
    EXPECT_EQ(folder.parent_path(), dir_ / "recovery" / c.kind);
    for (const char* name : {"manager.db", "queue.db", "manifest.json"}) {
      EXPECT_TRUE(fs::exists(folder / name)) << folder << name;
    }
    clock_.advance(1s);
  }
  for (const char* kind : {"daily", "hourly", "../manual", "manual2"}) {
    const json::Value refused = reply(
        Call("POST", "/api/settings/backup/run", std::string(R"({"kind":")") + kind + "\"}"), 400);
    EXPECT_EQ(*refused.find("error"), json::Value("backup_kind_invalid")) << kind;
  }
  reply(Call("POST", "/api/settings/backup/run", "{"), 400);
  EXPECT_EQ(backups("daily"), 0u);

  const json::Value shown = reply(Call("GET", "/api/settings/backup"), 200);
  EXPECT_NE(shown.find("last_backup_path")->asString(), "");
}

// Backups asked for at once, more than the kind keeps: each is verified before a later one may
// take its place, and the kind's folder keeps its count. The first one made is held before its
// check until another has had its chance to prune it.
TEST_F(BackupTest, BackupsAskedForAtOnceAllVerifyAndRetentionHolds) {
  openDataHub();
  reply(Call("POST", "/api/settings/backup", R"({"keep_hourly":1})"), 200);
  held_.arm();
  constexpr std::size_t kAtOnce = 16;
  std::vector<RawResponse> replies(kAtOnce);
  {
    std::vector<std::jthread> callers;
    for (RawResponse& answered : replies) {
      callers.emplace_back([&] { answered = call(Call("POST", "/api/settings/backup/run")); });
    }
  }
  for (const RawResponse& answered : replies) {
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(*testing::bodyOf(answered).find("verified"), json::Value(true));
  }
  EXPECT_EQ(backups("manual"), 1u);
}

TEST_F(BackupTest, ScheduleMakesHourlyAndDailyBackupsWhenDue) {
  openDataHub();
  BackupSchedule schedule(dataHub(), clock_);
  // A fresh installation at 05:00, after the daily hour (2): both, the hourly one first.
  schedule.pass();
  EXPECT_EQ(backups("hourly"), 1u);
  EXPECT_EQ(backups("daily"), 1u);

  clock_.advance(15min);
  schedule.pass();
  EXPECT_EQ(backups("hourly"), 1u);
  EXPECT_EQ(backups("daily"), 1u);

  // A manual backup postpones the next hourly one by a whole interval.
  clock_.advance(35min);
  ASSERT_TRUE(dataHub().RunBackup("manual"));
  clock_.advance(10min);  // an hour after the hourly backup, ten minutes after the manual one
  schedule.pass();
  EXPECT_EQ(backups("hourly"), 1u);
  clock_.advance(50min);
  schedule.pass();
  EXPECT_EQ(backups("hourly"), 2u);

  // A restart of the core on the same day makes no second daily backup.
  BackupSchedule restarted(dataHub(), clock_);
  restarted.pass();
  EXPECT_EQ(backups("daily"), 1u);

  // The next day: nothing daily before the daily hour, then one.
  clock_.setNow(localTime(15, 1, 30));
  restarted.pass();
  EXPECT_EQ(backups("daily"), 1u);
  EXPECT_EQ(backups("hourly"), 3u);
  clock_.setNow(localTime(15, 2));
  restarted.pass();
  restarted.pass();
  EXPECT_EQ(backups("daily"), 2u);

  // A longer interval is waited out in full, from the daily backup at 02:00.
  ASSERT_TRUE(dataHub().SetBackupConfig("", false, 24, 7, 4, 2));
  clock_.setNow(localTime(15, 5, 59));
  restarted.pass();
  EXPECT_EQ(backups("hourly"), 3u);
  clock_.setNow(localTime(15, 6));
  restarted.pass();
  EXPECT_EQ(backups("hourly"), 4u);
}

// A backup made while the clock ran a year ahead stores a last backup time that lies ahead once
// the clock is put right: the next pass makes the hourly backup all the same.
TEST_F(BackupTest, AnHourlyBackupIsDueAtOnceAfterOneMadeUnderAClockThatRanAhead) {
  openDataHub();
  BackupSchedule schedule(dataHub(), clock_);
  const clock::SystemTime real = clock_.now();
  clock_.setNow(real + 24h * 365);
  schedule.pass();
  EXPECT_EQ(backups("hourly"), 1u);
  clock_.setNow(real + 15min);
  schedule.pass();
  EXPECT_EQ(backups("hourly"), 2u);
  // Its own time is true again: the next one waits for the interval.
  clock_.setNow(real + 30min);
  schedule.pass();
  EXPECT_EQ(backups("hourly"), 2u);
}

TEST_F(BackupTest, TheTaskStartsTwoMinutesAfterTheStartThenEveryQuarterHour) {
  openDataHub();
  std::jthread task(
      [this](std::stop_token stop) { backupScheduler(core().dataHub(), clock_, stop); });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(119s);
  EXPECT_EQ(backups("hourly"), 0u);

  const auto waitFor = [&](std::string_view kind, std::size_t count) {
    // The pass runs on the task's thread; its folder shows when it is done.
    testsupport::eventually([&] { return backups(kind) >= count; });
    return backups(kind);
  };
  clock_.advance(1s);
  EXPECT_EQ(waitFor("hourly", 1), 1u);
  EXPECT_EQ(waitFor("daily", 1), 1u);

  // Four passes later (an hour) the next hourly backup is due.
  for (int pass = 0; pass < 4; ++pass) {
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(15min);
  }
  EXPECT_EQ(waitFor("hourly", 2), 2u);
  task.request_stop();
}

}  // namespace
}  // namespace scanlume::managercore
