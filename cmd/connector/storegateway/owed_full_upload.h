#pragma once

// The full upload of the DataHub catalog that the cloud delivery service is owed, as a fact of
// its own (DataHub/server-catalog-full-owed): jobs refused while no binding was complete and jobs
// that could not be written leave the service without part of the catalog, which only a whole
// full upload makes good. The server-catalog status only shows the debt: every status write
// replaces it, and a delta's "ok" after a lost job would make the start-up check believe the
// service up to date.

#include <cstdint>
#include <filesystem>

#include "internal/sync/mutex.h"

namespace scanlume::storegateway {

class OwedFullUpload {
 public:
  // The debt of the DataHub folder `hubDir`.
  explicit OwedFullUpload(const std::filesystem::path& hubDir);

  bool owed() const;
  // Records the debt on disk (synced); where the disk refuses even that, for this process.
  void record();
  // Read before a full job takes its content: only a job whose content was taken after the
  // last record holds what the lost jobs held.
  std::uint64_t recordsSoFar() const;
  // A whole full job whose content was taken when recordsSoFar() gave `seen` is queued: the
  // debt is paid, unless it was recorded again meanwhile.
  void paidBy(std::uint64_t seen);

 private:
  std::filesystem::path path_;
  mutable sync::Mutex mu_;
  std::uint64_t records_ GUARDED_BY(mu_) = 0;
  bool owedHere_ GUARDED_BY(mu_) = false;  // recorded, but the file could not be written
};

}  // namespace scanlume::storegateway
