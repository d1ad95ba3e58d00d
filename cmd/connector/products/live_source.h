#pragma once

// The live source of the configured connection mode: in web-service mode the synced catalog,
// then the 1C HTTP service; in every other mode the PostgreSQL product query.

#include <string_view>

#include "cmd/connector/products/product.h"
#include "internal/catalogsync/worker.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::products {

// The synced catalog first (while its worker holds it usable), then the 1C service. A product
// of the synced catalog that lacks the second price the settings ask for is only a fallback
// when the service has nothing better. While the synced catalog is usable, a failing service
// counts as a miss. `syncWorker` may be null (the worker did not start).
Found lookupProduct(catalogsync::Worker* syncWorker, std::string_view barcode,
                    const runtimecfg::RuntimeConfig& config);

// A hit of the synced catalog that is the answer by itself: found with its price, and with the
// second price when the settings ask for one. For anything else the 1C service is asked too.
bool syncedHitIsFinal(const catalogdb::LookupResult& hit, bool wantSecond);

// lookupProduct in web-service mode ("ws" or "http"), lookupProductPG in every other mode.
Found lookupLive(catalogsync::Worker* syncWorker, std::string_view barcode,
                 const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::products
