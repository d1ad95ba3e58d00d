#pragma once

// The handlers of the source route group (registered by registerSourceRoutes, routes.h) and
// the one helper of theirs worth reaching on its own.

#include <string>
#include <string_view>

#include "cmd/manager-core/front/core.h"
#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::catalogdb {
struct PriceSlots;
}  // namespace scanlume::catalogdb

namespace scanlume::managercore {

// /api/source: GET shows and syncs the common source, POST edits it.
void handleSource(Core& core, httpserver::Request& request, httpserver::ResponseWriter& w);
// /api/source/bootstrap: the first set-up of owner, configuration and mode.
void handleSourceBootstrap(Core& core, httpserver::Request& request, httpserver::ResponseWriter& w);
// /api/source/price-types: from the store's 1C HTTP service in mode "ws", else from the
// DataHub catalog.
void handlePriceTypes(Core& core, httpserver::Request& request, httpserver::ResponseWriter& w);
// /api/delivery/integration-bootstrap: hands the delivery integration's parameters to 1C.
void handleIntegrationBootstrap(Core& core, httpserver::Request& request,
                                httpserver::ResponseWriter& w);

// The configuration's four price-type values as the DataHub catalog keeps them.
catalogdb::PriceSlots priceSlotsOf(const runtimecfg::RuntimeConfig& config);

// The 1C method that takes the delivery integration's parameters: under the given publication
// address, else under the configured 1C HTTP source's publication.
Result<std::string> oneCBootstrapURL(std::string_view serviceURL,
                                     const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::managercore
