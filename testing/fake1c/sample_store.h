#pragma once

// The store's 1C as scanlume-fake-1c plays it: three sample products, served alike by the sync
// API (the catalog the connector copies) and by the product method (the live answer the
// connector gets before its first copy), so that a barcode reads the same either way.

#include <vector>

#include "testing/fake1c/fake1c.h"
#include "testing/fake1c/product_method.h"

namespace scanlume::fake1c {

// Serves the three products on `service`; their product-method records, in catalog order.
std::vector<ProductRecord> serveSampleStore(Service& service);

}  // namespace scanlume::fake1c
