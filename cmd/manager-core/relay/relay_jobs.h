#pragma once

// The jobs that the cloud delivery service hands to the delivery relay: one read-only SQL
// statement on the store's PostgreSQL database ("pg_query_v1"), or an order command for the
// store's 1C system through the DataHub inbox ("onec_order_command_v1").

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>

#include "cmd/manager-core/datahub/data_hub.h"
#include "cmd/manager-core/relay/relay_sql_builtins.h"
#include "cmd/manager-core/shared/config_access.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/json/binding.h"
#include "internal/json/value.h"

namespace scanlume::managercore {

// A job's result whose encoding is longer is replaced by a short failure result
// ("relay_result_too_large_local"); a query stops reading rows once they pass it.
inline constexpr std::size_t kRelayResultMaxBytes = 12 * 1024 * 1024 - 1024;

struct RelayJob {
  std::string id;
  std::string type;
  std::string protocol;
  json::Value payload;

  static constexpr auto jsonFields() {
    using R = RelayJob;
    return json::fields(json::field("id", &R::id), json::field("type", &R::type),
                        json::field("protocol", &R::protocol), json::field("payload", &R::payload));
  }
};

// How relay jobs run; tests shorten the server's statement limit.
struct RelayJobOptions {
  // Connecting, and separately the sign-in, and the query with its rows.
  std::chrono::seconds pgTimeout{12};
  // Enforced by the server on every statement of a relay session.
  std::chrono::milliseconds statementTimeout{12'000};
  // How long an order command waits for the 1C side's answer, and how often it looks.
  std::chrono::seconds orderWait{25};
  std::chrono::milliseconds orderPoll{250};
};

// What the delivery relay uses; the pointers are the core's and outlive the relay.
struct RelayContext {
  // The data folder: the delivery binding and the stored result.
  std::filesystem::path dataDir;
  clock::Clock* clock = nullptr;
  // The store's database settings, read afresh for every query.
  const ConfigAccess* config = nullptr;
  // The inbox of the order commands.
  const DataHub* dataHub = nullptr;
  // What the store's servers answered about their built-in functions.
  const RelayBuiltins* builtins = nullptr;
  RelayJobOptions options;
};

// The job's rows, or the error whose text becomes the job's result. A stop request ends an
// order command's wait early (as still pending).
Result<json::Array> runRelayJob(const RelayContext& context, const RelayJob& job,
                                std::stop_token stop = {});

// The order command alone (the dispatch has checked protocol and type).
Result<json::Array> runOneCOrderCommand(const RelayContext& context, const RelayJob& job,
                                        std::stop_token stop);

}  // namespace scanlume::managercore
