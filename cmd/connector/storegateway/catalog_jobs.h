#pragma once

// Catalog upload jobs: one JSON file per catalog (full) or change set (delta) owed to the cloud
// delivery service, in DataHub/server-catalog-outbox. Jobs are files so that they outlive a
// restart; their names sort every delta before every full, then by revision, then by time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// A job's items, handed to the visitor one at a time in order; an error of the visitor ends the
// walk with that error. A catalog of any size passes through the memory of one item.
using ItemVisitor = std::function<Result<void>(const api2::Product&)>;
using JobItems = std::function<Result<void>(const ItemVisitor&)>;

// The items of a list (which must outlive the result).
JobItems itemsOf(const std::vector<api2::Product>& items);

// The hash under which an image's file is stored (its sha256 trimmed and lower-cased), when that
// is 64 hex digits.
std::optional<std::string> imageHash(const api2::Image& image);

// A queued job as its upload reads it: the job's fields with `items` left empty, the number of
// its items, the distinct image hashes they refer to in order of first appearance, and the items
// themselves, read again whenever they are walked.
struct QueuedJob {
  ServerCatalogJob header;
  std::size_t itemCount = 0;
  std::vector<std::string> imageHashes;
  JobItems items;
};

// A job held in memory as its upload reads it (the job must outlive the result).
QueuedJob queuedJob(const ServerCatalogJob& job);

// <data folder>/DataHub/server-catalog-outbox.
std::filesystem::path serverCatalogOutboxDir(const std::filesystem::path& dataDir);

// Writes the job with the items that `items` walks (the header's own items are not written),
// as they come, into a temporary file renamed into place once whole: a failure of the walk
// leaves no job. A negative current revision becomes 0, a blank created_at the present time; the
// mode, trimmed and lower-cased, must be "full" or "delta". The bytes are those of the whole job
// encoded at once. Returns the job file's path.
Result<std::filesystem::path> writeServerCatalogJob(const std::filesystem::path& dataDir,
                                                    const ServerCatalogJob& header,
                                                    const JobItems& items, clock::Clock& clock);

// What a job file's name says of it; nullopt for a name the writer does not make.
struct JobName {
  std::string mode;  // "full" or "delta"
  std::int64_t currentRevision = 0;
  std::int64_t createdNanos = 0;  // Unix nanoseconds when it was written
};
std::optional<JobName> parseJobName(const std::filesystem::path& path);

// Full paths of the job files ("*.json"), sorted by name; empty when the folder cannot be read.
std::vector<std::filesystem::path> listOutboxJobs(const std::filesystem::path& dataDir);

// Reads the whole file once, item by item, and fails unless all of it decodes; the items are
// read from the file again whenever the result's items are walked.
Result<QueuedJob> readOutboxJob(const std::filesystem::path& path);

}  // namespace scanlume::storegateway
