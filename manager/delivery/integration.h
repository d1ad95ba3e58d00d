#pragma once

// The store's 1C integration parameters, which the delivery service hands over with a pairing
// and every heartbeat, and their push to the manager core (which forwards them to the store's
// 1C HTTP service). A push is repeated at once when the parameters change and otherwise once an
// hour; the binding remembers the last successful one by the parameters' digest.
//
//   bootstrapOneCIntegration(push, binding, reply.delivery_integration, /*force=*/false);
//   file.save(binding);

#include <string>

#include "internal/clock/clock.h"
#include "internal/deliverybinding/binding.h"
#include "internal/deliverybinding/integration.h"
#include "internal/json/value.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

inline constexpr std::string_view kNoIntegrationParameters =
    "сервер не вернул параметры автоматической интеграции 1С";

using deliverybinding::DeliveryBinding;

// The parameters of a delivery_integration object, each trimmed text ("" for an absent or null
// key); the two URLs without trailing "/". The manager's own keys stay empty.
deliverybinding::IntegrationParameters integrationParameters(const json::Value& object);

// SHA-256 hex over the six values joined by line ends; empty when the object is absent or
// empty or lacks server_url, store_code or integration_token.
std::string integrationBootstrapHash(const json::Value& parameters);

// What a push uses.
struct IntegrationPush {
  CoreClient& core;
  EventLog& events;
  clock::Clock& clock;
};

// Pushes the parameters to the core unless (without `force`) the same ones went through less
// than an hour ago, and records the outcome in the binding's integration_bootstrap_* keys. The
// binding is changed in memory only.
void bootstrapOneCIntegration(const IntegrationPush& push, DeliveryBinding& binding,
                              const json::Value& parameters, bool force);

}  // namespace scanlume::manager
