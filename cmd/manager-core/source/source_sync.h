#pragma once

// The common data source as the manager core exchanges it with its owner service (the central
// service or the cloud delivery service): the copy sent to a service, the view the page shows,
// and the rules by which a service's copy is merged into config.json. Nothing here talks to a
// service; the exchanges live in source_exchange.h.

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

enum class SourceService { central, delivery };

// The delivery service when the trimmed source_owner is "delivery" in any case; otherwise the
// central service, also while no owner is chosen.
SourceService sourceOwner(const runtimecfg::RuntimeConfig& config);

// The reply of a service's source endpoint; missing keys read as false, absent and 0.
struct CentralSourceResponse {
  bool ok = false;
  bool applied = false;
  std::optional<json::Object> source{};
  std::int64_t updated_at_ms = 0;
  std::int64_t revision = 0;
};

// A reply that is not an object, or whose members ok, applied, source, updated_at_ms and
// revision are of another kind (null reads as missing; the two numbers may be decimal text),
// is not the service's answer: an error, so that nothing is taken from it.
Result<CentralSourceResponse> decodeSourceResponse(const json::Value& reply);

// A whole number held as a JSON integer or as decimal text (trimmed), read exactly at any
// length; beyond the 64-bit range it stops at the range's end.
std::optional<std::int64_t> wholeNumber(const json::Value* value);

// The copy of the source sent to a service (keys in ascending order).
json::Value sourcePayload(const runtimecfg::RuntimeConfig& config);

// The "source" object of the source routes: the configuration view with the source's keys set.
// `remote` is the owner's copy from this request's exchange, when there was one.
json::Value sourceView(const json::Object* remote, const runtimecfg::RuntimeConfig& config);

// The version marks of a service's copy; 0 when it has none.
std::int64_t remoteRevision(const json::Object& remote);
std::int64_t remoteUpdatedAt(const json::Object& remote);

// Merges a service's copy into the configuration; true when a source setting changed (the
// version marks it takes never count).
bool applyRemoteSource(runtimecfg::RuntimeConfig& config, const json::Object* remote);

// After a push or pull: the owner's copy is adopted only when it is newer than the local one,
// and a push the owner took keeps the local settings; true when a source setting changed.
bool applyPulledSource(runtimecfg::RuntimeConfig& config, const CentralSourceResponse& reply);

// After a refresh: the owner's copy is adopted whatever its version.
bool applyRefreshedSource(runtimecfg::RuntimeConfig& config, const CentralSourceResponse& reply);

}  // namespace scanlume::managercore
