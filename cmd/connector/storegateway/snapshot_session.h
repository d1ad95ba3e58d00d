#pragma once

// One snapshot upload in progress, held in memory only. The table of sessions hands out
// shared references; a page, the finish and an abort each take the session's own mutex for
// their database work, and once a finish or an abort has closed the session every later use
// finds it closed instead of a snapshot that is gone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/api2/records.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/clock.h"
#include "internal/sync/mutex.h"

namespace scanlume::storegateway {

class SnapshotSession {
 public:
  std::string id;
  std::string clientId;
  std::string sourceKey;
  std::string provider;
  std::string configuration;
  std::int64_t snapshotRevision = 0;
  std::int64_t currentRevision = 0;
  clock::SteadyTime startedAt;

  // Guards everything below.
  sync::Mutex mu;
  bool closed GUARDED_BY(mu) = false;
  std::unique_ptr<catalogdb::CatalogSnapshot> snapshot GUARDED_BY(mu);
  // Every product the pages accepted, after the price slots, for the full upload.
  std::vector<api2::Product> items GUARDED_BY(mu);

  // Closes the session and deletes its snapshot's files.
  void abortLocked() REQUIRES(mu) {
    closed = true;
    if (snapshot) snapshot->Abort();
    snapshot.reset();
    items.clear();
    items.shrink_to_fit();
  }
};

}  // namespace scanlume::storegateway
