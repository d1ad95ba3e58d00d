#pragma once

// Catalog items for tests and benchmarks of the synced catalog.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api2/records.h"

namespace scanlume::fake1c {

// The barcode of sampleProduct(index): "2" and the index in twelve digits.
std::string sampleBarcode(std::int64_t index);

// A plausible item: external_id "item-<index>", one variant with its barcode, a retail price
// and a second price, stock in two warehouses and its total, a package, an image and a few
// attributes.
api2::Product sampleProduct(std::int64_t index, std::string_view price = "100.50");

// The item as a delta change: the given revision and a change token derived from it.
api2::Product asChange(api2::Product item, std::int64_t revision);

}  // namespace scanlume::fake1c
