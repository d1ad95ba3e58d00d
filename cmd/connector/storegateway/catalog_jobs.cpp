#include "cmd/connector/storegateway/catalog_jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "internal/text/time.h"

namespace scanlume::storegateway {

std::filesystem::path serverCatalogOutboxDir(const std::filesystem::path& dataDir) {
  return std::filesystem::path(managerstore::ManagerDBPath(dataDir.string())).parent_path() /
         "server-catalog-outbox";
}

Result<void> writeServerCatalogJob(const std::filesystem::path& dataDir, ServerCatalogJob job,
                                   clock::Clock& clock) {
  job.current_revision = std::max<std::int64_t>(job.current_revision, 0);
  if (text::trim(job.created_at).empty()) job.created_at = text::formatRfc3339Nano(clock.now());
  const std::filesystem::path folder = serverCatalogOutboxDir(dataDir);
  if (auto made = files::ensureDir(folder, 0700); !made) return made;
  const std::string mode = text::toLowerAscii(text::trim(job.mode));
  if (mode != "full" && mode != "delta") return fail("unsupported server catalog job mode");

  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch());
  const std::string name =
      fmt::format("{}-{:020d}-{}.json", mode, job.current_revision, nanos.count());
  return files::writeFileAtomic(folder / name, json::write(json::encode(job)), 0600);
}

std::vector<std::filesystem::path> listOutboxJobs(const std::filesystem::path& dataDir) {
  std::vector<std::filesystem::path> jobs;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(serverCatalogOutboxDir(dataDir), error)) {
    if (entry.path().extension() == ".json") jobs.push_back(entry.path());
  }
  std::ranges::sort(jobs, [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  return jobs;
}

Result<ServerCatalogJob> readOutboxJob(const std::filesystem::path& path) {
  auto raw = files::readFile(path);
  if (!raw) return fail(raw.error());
  auto value = json::parse(*raw);
  if (!value) return fail(value.error());
  return json::decode<ServerCatalogJob>(*value);
}

}  // namespace scanlume::storegateway
