/*
 * Builds one catalog and hands it to the service twice, as the full snapshot and, converted to
 * records, as the product method's table.
 */
#include "testing/fake1c/sample_store.h"

#include <memory>

#include "testing/fake1c/sample_catalog.h"

namespace scanlume::fake1c {

std::vector<ProductRecord> serveSampleStore(Service& service) {
  const std::vector<api2::Product> catalog{sampleProduct(1, "89.90"), sampleProduct(2, "120.00"),
                                           sampleProduct(3, "45.50")};
  service.setCatalog(catalog);
  auto products = std::make_shared<ProductMethod>();
  std::vector<ProductRecord> records;
  // Derived from the same items, so names and prices cannot drift apart.
  for (const api2::Product& item : catalog) records.push_back(productRecord(item));
  products->setProducts(records);
  serveProducts(service, products);
  return records;
}

}  // namespace scanlume::fake1c
