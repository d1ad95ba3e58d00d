#pragma once

// The delivery relay's stored result (corvel-delivery-relay-pending.json): a job's result is
// kept here from the moment it is known until the service has taken it or refused it for good,
// so that neither a failed call nor a restart loses it. At most one exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/deliverybinding/views.h"
#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "internal/json/value.h"

namespace scanlume::managercore {

inline constexpr std::size_t kRelayPendingMaxBytes = 12 * 1024 * 1024;

struct RelayPendingResult {
  std::int64_t schema = 0;
  std::int64_t store_id = 0;
  std::string installation_id;
  std::string job_id;
  std::int64_t created_at = 0;
  // The result as it is delivered.
  json::Value payload;

  static constexpr auto jsonFields() {
    using R = RelayPendingResult;
    return json::fields(
        json::field("schema", &R::schema), json::field("store_id", &R::store_id),
        json::field("installation_id", &R::installation_id), json::field("job_id", &R::job_id),
        json::field("created_at", &R::created_at), json::field("payload", &R::payload));
  }
};

std::filesystem::path relayPendingPath(const std::filesystem::path& dataDir);

// Stores the result of job `jobId` under the binding's store and installation, replacing any
// stored one in one step (mode 0600, synced).
Result<void> saveRelayPending(const std::filesystem::path& dataDir, clock::Clock& clock,
                              std::string_view jobId, const json::Value& result,
                              const deliverybinding::ServiceBinding& binding);

// The stored result, or none; a file that is empty, too large or not of the stored shape is an
// error.
Result<std::optional<RelayPendingResult>> loadRelayPending(const std::filesystem::path& dataDir);

// A file that is already gone counts as removed.
Result<void> removeRelayPending(const std::filesystem::path& dataDir);

// Moves the stored result aside to "<pending>.orphaned-<Unix seconds>", where it stays, and
// logs it; an error only when the file is there and could not be moved.
Result<void> quarantineRelayPending(const std::filesystem::path& dataDir, clock::Clock& clock,
                                    std::string_view reason);

}  // namespace scanlume::managercore
