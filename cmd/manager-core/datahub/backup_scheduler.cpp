/*
 * Turns the store's recorded status into backups that are due, and drives that decision from a
 * loop a stop request can end. Status is read afresh in each pass, so changed settings count from
 * the next one; only the day of the last daily backup is kept between passes. The loop notices a
 * stop in its sleeps, not inside a pass.
 */
#include "cmd/manager-core/datahub/backup_scheduler.h"

#include <chrono>

#include "internal/clock/stored_time.h"

namespace scanlume::managercore {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPass = 2min;
constexpr auto kPassEvery = 15min;

}  // namespace

BackupSchedule::BackupSchedule(managerstore::ManagerStore& hub, clock::Clock& clock)
    : hub_(hub), clock_(clock), lastDailyDay_(hub.newestBackupStamp("daily").substr(0, 8)) {}

void BackupSchedule::pass() {
  auto status = hub_.Status();
  if (!status) return;
  const clock::SystemTime now = clock_.now();
  const std::int64_t nowSeconds =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const std::chrono::hours interval(status->backup.intervalHours);
  if (status->lastBackupAt == 0 || clock::agePassed(status->lastBackupAt, nowSeconds, interval)) {
    (void)hub_.RunBackup("hourly");
  }
  // YYYYMMDD_HHMMSS in local time.
  const std::string stamp = managerstore::backupStamp(now);
  const std::string today = stamp.substr(0, 8);
  const int hour = (stamp[9] - '0') * 10 + (stamp[10] - '0');
  // With a daily hour of 2, a pass at 01:59 makes none and one at 02:00 does. The day is
  // remembered only on success, so a failure stays due.
  if (hour >= status->backup.dailyHour && today != lastDailyDay_) {
    if (hub_.RunBackup("daily")) lastDailyDay_ = today;
  }
}

void backupScheduler(managerstore::ManagerStore* hub, clock::Clock& clock, std::stop_token stop) {
  if (hub == nullptr) return;
  if (!clock.sleepFor(kFirstPass, stop)) return;
  BackupSchedule schedule(*hub, clock);
  for (auto next = clock.steadyNow();;) {
    schedule.pass();
    // A pass longer than the period skips the passes it overran, as a ticker does.
    while (next <= clock.steadyNow()) next += kPassEvery;
    if (!clock.sleepUntil(next, stop)) return;
  }
}

}  // namespace scanlume::managercore
