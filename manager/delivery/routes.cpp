/*
 * Binds the pairing's three endpoints and the source relay to the router. The pairing handlers
 * capture `pairing` by reference and hand the request and writer straight on, so what is answered
 * is decided in DeliveryPairing; the relay gets only the core and the clock.
 */
#include "manager/delivery/routes.h"

#include "manager/delivery/source_relay.h"

namespace scanlume::manager {

void registerDeliveryRoutes(httpserver::Router& router, DeliveryPairing& pairing,
                            CoreClient& core, clock::Clock& clock) {
  router.handle("/api/delivery/status",
                [&pairing](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  pairing.handleStatus(request, w);
                });
  router.handle("/api/delivery/activate",
                [&pairing](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  pairing.handleActivate(request, w);
                });
  router.handle("/api/delivery/disconnect",
                [&pairing](httpserver::Request& request, httpserver::ResponseWriter& w) {
                  pairing.handleDisconnect(request, w);
                });
  router.handle("/api/source", sourceRelayRoute(core, clock));
}

}  // namespace scanlume::manager
