#pragma once

// The source group's routes: the common data source, its first set-up, the price types and the
// delivery integration's hand-over to 1C; and the helpers of theirs worth reaching on their own.
//
//   registerSourceRoutes(router, {.dataDir = dataDir, .clock = &clock, .config = &config,
//                                 .outbound = &client, .restartConnector = restart});

#include <string>
#include <string_view>

#include "cmd/manager-core/source/source_exchange.h"
#include "internal/clock/deadline.h"
#include "internal/errors/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/router.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::catalogdb {
struct PriceSlots;
}  // namespace scanlume::catalogdb

namespace scanlume::managercore {

// /api/source, /api/source/bootstrap, /api/source/price-types,
// /api/delivery/integration-bootstrap
void registerSourceRoutes(httpserver::Router& router, SourceContext context);

// /api/source: GET shows and syncs the common source, POST edits it.
void handleSource(const SourceContext& context, httpserver::Request& request,
                  httpserver::ResponseWriter& w);
// /api/source/bootstrap: the first set-up of owner, configuration and mode.
void handleSourceBootstrap(const SourceContext& context, httpserver::Request& request,
                           httpserver::ResponseWriter& w);
// /api/source/price-types: from the store's 1C HTTP service in mode "ws", else from the
// DataHub catalog.
void handlePriceTypes(const SourceContext& context, httpserver::Request& request,
                      httpserver::ResponseWriter& w);
// /api/delivery/integration-bootstrap: hands the delivery integration's parameters to 1C.
void handleIntegrationBootstrap(const SourceContext& context, httpserver::Request& request,
                                httpserver::ResponseWriter& w);

// The configuration's four price-type values as the DataHub catalog keeps them.
catalogdb::PriceSlots priceSlotsOf(const runtimecfg::RuntimeConfig& config);

// Keeps the configuration's price types beside the DataHub catalog, within the deadline. The
// connector owns the catalog's live file: one that is missing, empty, damaged or busy is left
// to it, and the slots stay unsaved with a log line; the configuration stands without them.
void savePriceSlots(const SourceContext& context, const runtimecfg::RuntimeConfig& config,
                    const clock::Deadline& deadline);

// The 1C method that takes the delivery integration's parameters: under the given publication
// address, else under the configured 1C HTTP source's publication.
Result<std::string> oneCBootstrapURL(std::string_view serviceURL,
                                     const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::managercore
