/*
 * Keeps one job result in a single JSON file in the data folder, so that it survives a crash
 * between running the job and delivering it. A save records the store and installation the result
 * belongs to and replaces what was there, so a stored result must be dealt with before the next
 * one is saved. A load returns a checked record, after which the caller removes the file or, if it
 * cannot be used, renames it aside. Saving and loading share one size limit.
 */
#include "cmd/manager-core/relay/relay_pending.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/clock/unix_time.h"
#include "internal/errors/system_error.h"
#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/log/log.h"
#include "internal/text/text.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;

std::string temporaryName(std::string_view target, std::uint64_t random) {
  return fmt::format("{}.tmp-{}", target, random);
}

}  // namespace

fs::path relayPendingPath(const fs::path& dataDir) {
  return dataDir / "corvel-delivery-relay-pending.json";
}

Result<void> saveRelayPending(const fs::path& dataDir, clock::Clock& clock, std::string_view jobId,
                              const json::Value& result,
                              const deliverybinding::ServiceBinding& binding) {
  const RelayPendingResult pending{
      .schema = 1,
      .store_id = binding.store_id,
      .installation_id = std::string(text::trim(binding.installation_id)),
      .job_id = std::string(text::trim(jobId)),
      .created_at = clock::unixSeconds(clock),
      .payload = result};
  const std::string bytes = json::write(json::encode(pending));
  // Measured on the whole written record, not the payload alone, and before the disk is touched,
  // so an earlier file stays as it was.
  if (bytes.size() > kRelayPendingMaxBytes) return fail("relay_pending_result_too_large");
  if (Result<void> made = files::ensureDir(dataDir, 0700); !made) return made;
  return files::writeFileAtomic(relayPendingPath(dataDir), bytes, 0600, temporaryName);
}

Result<std::optional<RelayPendingResult>> loadRelayPending(const fs::path& dataDir) {
  Result<std::optional<std::string>> bytes = files::readFileIfExists(relayPendingPath(dataDir));
  if (!bytes) return fail(bytes.error());
  // A missing file is the normal empty state and no error; callers must test both the result and
  // the optional.
  if (!*bytes) return std::optional<RelayPendingResult>();
  if ((*bytes)->empty() || (*bytes)->size() > kRelayPendingMaxBytes) {
    return fail("relay_pending_file_invalid");
  }
  Result<json::Value> value = json::parse(**bytes);
  if (!value) return fail(value.error());
  Result<RelayPendingResult> pending = json::decode<RelayPendingResult>(*value);
  if (!pending) return fail(pending.error());
  // Holds even for a record that decodes: a blank job id or a null payload could not be delivered.
  if (pending->schema != 1 || text::trim(pending->job_id).empty() || pending->payload.isNull()) {
    return fail("relay_pending_payload_invalid");
  }
  return std::optional<RelayPendingResult>(std::move(*pending));
}

Result<void> removeRelayPending(const fs::path& dataDir) {
  std::error_code error;
  // Removing a file that does not exist sets no error, so repeating the call is harmless.
  fs::remove(relayPendingPath(dataDir), error);
  if (error)
    return fail(fmt::format("remove {}: {}", relayPendingPath(dataDir).string(), error.message()));
  return {};
}

Result<void> quarantineRelayPending(const fs::path& dataDir, clock::Clock& clock,
                                    std::string_view reason) {
  const fs::path from = relayPendingPath(dataDir);
  const fs::path to = fmt::format("{}.orphaned-{}", from.string(), clock::unixSeconds(clock));
  // errno is taken at once, before another call can change it.
  const int moveError = std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  // ENOENT means the file is already gone, so nothing holds up the next poll and the call
  // succeeds.
  if (moveError != 0 && moveError != ENOENT) {
    Error error(
        fmt::format("rename {} {}: {}", from.string(), to.string(), systemMessage(moveError)));
    log::line("Corvel Delivery relay pending quarantine failed: {}", error.message);
    return fail(error);
  }
  log::line("Corvel Delivery relay pending quarantined: reason={} path={}", reason, to.string());
  return {};
}

}  // namespace scanlume::managercore
