#pragma once

// The full upload of the DataHub catalog that the cloud delivery service is owed, as a fact of
// its own (DataHub/server-catalog-full-owed): jobs refused while no binding was complete, jobs
// that could not be written and a service that never received the catalog leave the service
// without part of it, which only a whole full upload makes good. The server-catalog status only
// shows the debt: every status write replaces it, and a delta's "ok" after a lost job would make
// the start-up check believe the service up to date.

#include <cstdint>
#include <filesystem>

#include "internal/errors/error.h"
#include "internal/sync/mutex.h"

namespace scanlume::storegateway {

class OwedFullUpload {
 public:
  // The debt of the DataHub folder `hubDir`.
  explicit OwedFullUpload(const std::filesystem::path& hubDir);

  bool owed() const;
  // Owed, and the marker written: a restart finds the debt.
  bool onDisk() const;
  // Records the debt on disk, synced. The error says the disk refused it: the debt then stands
  // for this process only, and a restart would forget it.
  Result<void> record();
  // Read before a full job takes its content: only a job whose content was taken after the
  // last record holds what the lost jobs held.
  std::uint64_t recordsSoFar() const;
  // A whole full job whose content was taken when recordsSoFar() gave `seen` is queued: the
  // debt is paid, unless it was recorded again meanwhile.
  void paidBy(std::uint64_t seen);

 private:
  // Sets aside, with a log line, a folder standing where the marker goes: the debt never writes
  // one, and a rename or removal of the marker would fail on it for good. The error (logged)
  // when it stays.
  Result<void> clearWay() REQUIRES(mu_);

  std::filesystem::path path_;
  mutable sync::Mutex mu_;
  std::uint64_t records_ GUARDED_BY(mu_) = 0;
  bool owedHere_ GUARDED_BY(mu_) = false;  // recorded, but the file could not be written
  // Paid, but what stands at the marker's path could not be removed: not owed in this process
  // until the next record. A restart owes one full more, which is harmless.
  bool markerStays_ GUARDED_BY(mu_) = false;
};

}  // namespace scanlume::storegateway
