#pragma once

// The pairing of this installation with a store of the cloud delivery service, as the page
// drives it: activation by the store's eight-digit code, a heartbeat on every status request,
// and disconnect. Right after an activation the manager core is prepared for the store (the
// data hub's provider, the initial source settings and their mirror, the 1C integration
// parameters).
//
// Each operation loads the binding, changes it and saves it while holding one lock of this
// object, so overlapping page requests take turns and a disconnect can never be undone by a
// heartbeat that was under way. The installation token stays in the file: no answer, event or
// error carries it.
//
//   DeliveryPairing pairing({.binding = file, .core = core, .events = events, .clock = clock});
//   router.handle("/api/delivery/status", pairing.statusRoute());


#include "internal/clock/clock.h"
#include "internal/deliverybinding/binding.h"
#include "internal/errors/error.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/http.h"
#include "internal/sync/mutex.h"
#include "manager/delivery/delivery_service.h"
#include "manager/delivery/integration.h"
#include "manager/shell/core/core_client.h"
#include "manager/shell/core/restart_wait.h"
#include "manager/shell/data/event_log.h"

namespace scanlume::manager {

using deliverybinding::BindingFile;

struct PairingContext {
  BindingFile binding;
  CoreClient& core;
  EventLog& events;
  clock::Clock& clock;
};

class DeliveryPairing {
 public:
  // Removes what saves cut short by a crash of an earlier run left beside the binding.
  explicit DeliveryPairing(PairingContext context);
  DeliveryPairing(const DeliveryPairing&) = delete;
  DeliveryPairing& operator=(const DeliveryPairing&) = delete;

  // GET /api/delivery/status: the binding after a heartbeat, without its token.
  void handleStatus(httpserver::Request& request, httpserver::ResponseWriter& w);
  // POST /api/delivery/activate {"code"}.
  void handleActivate(httpserver::Request& request, httpserver::ResponseWriter& w);
  // POST /api/delivery/disconnect.
  void handleDisconnect(httpserver::Request& request, httpserver::ResponseWriter& w);

  // Confirms the pairing with the service and refreshes the binding in memory; fails without
  // changing it when the identity or the service call fails (kUnboundKind: the service no
  // longer knows the pairing). The caller saves it, so that no failure of its own save can be
  // taken for the service's word. The caller holds the lock.
  Result<void> deliveryHeartbeat(DeliveryBinding& binding);

 private:
  // Prepares the manager core for the store just paired; failures go to the binding and the
  // event log, never to the page.
  void prepareCore(DeliveryBinding& binding, const DeliveryReply& reply);
  [[nodiscard]] IntegrationPush integrationPush() const;
  [[nodiscard]] RestartWait restarts() const { return RestartWait(context_.clock); }

  PairingContext context_;
  // The delivery service's own client: the token travels in headers and body, so no redirect
  // may take a call to another host or from https to http.
  httpclient::Client http_;
  sync::Mutex mu_;
};

}  // namespace scanlume::manager
