#pragma once

// The backup task of the manager core: hourly backups every interval_hours (counted from the
// last backup of any kind), one daily backup per local day from daily_hour on. It runs only
// while the DataHub is open, first two minutes after the start, then every 15 minutes.

#include <stop_token>
#include <string>

#include "internal/clock/clock.h"
#include "internal/managerstore/managerstore.h"

namespace scanlume::managercore {

class BackupSchedule {
 public:
  // The day of the last daily backup starts as the newest daily folder's: a restart of the
  // core (every settings save makes one) does not bring the day's backup again.
  BackupSchedule(managerstore::ManagerStore& hub, clock::Clock& clock);

  // Makes the backups due at the clock's present time; their outcomes are recorded by the
  // store and a failed one is due again at the next pass.
  void pass();

 private:
  managerstore::ManagerStore& hub_;
  clock::Clock& clock_;
  std::string lastDailyDay_;  // YYYYMMDD, local
};

// Runs the schedule on the DataHub until `stop`; returns at once when `hub` is null.
void backupScheduler(managerstore::ManagerStore* hub, clock::Clock& clock, std::stop_token stop);

}  // namespace scanlume::managercore
