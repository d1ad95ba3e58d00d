#pragma once

// Catalog upload jobs: one JSON file per catalog (full) or change set (delta) owed to the cloud
// delivery service, in DataHub/server-catalog-outbox. Jobs are files so that they outlive a
// restart; their names sort every delta before every full, then by revision, then by time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api2/records.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"

namespace scanlume::storegateway {

struct ServerCatalogJob {
  std::string mode;  // "full" or "delta"
  std::string source;
  std::string configuration;
  std::int64_t snapshot_revision = 0;
  std::int64_t current_revision = 0;
  std::vector<api2::Product> items;
  std::string created_at;  // RFC 3339 in UTC

  static constexpr auto jsonFields() {
    using R = ServerCatalogJob;
    return json::fields(json::field("mode", &R::mode), json::field("source", &R::source),
                        json::field("configuration", &R::configuration),
                        json::field("snapshot_revision", &R::snapshot_revision),
                        json::field("current_revision", &R::current_revision),
                        json::field("items", &R::items), json::field("created_at", &R::created_at));
  }
};

// <data folder>/DataHub/server-catalog-outbox.
std::filesystem::path serverCatalogOutboxDir(const std::filesystem::path& dataDir);

// Writes the job whole (a temporary file renamed into place). A negative current revision
// becomes 0, a blank created_at the present time; the mode, trimmed and lower-cased, must be
// "full" or "delta".
Result<void> writeServerCatalogJob(const std::filesystem::path& dataDir, ServerCatalogJob job,
                                   clock::Clock& clock);

// Full paths of the job files ("*.json"), sorted by name; empty when the folder cannot be read.
std::vector<std::filesystem::path> listOutboxJobs(const std::filesystem::path& dataDir);
Result<ServerCatalogJob> readOutboxJob(const std::filesystem::path& path);

}  // namespace scanlume::storegateway
