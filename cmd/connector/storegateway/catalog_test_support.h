#pragma once

// A DataHub catalog as the store's 1C system leaves it, for tests of what reads it.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api2/records.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/managerstore/managerstore.h"

namespace scanlume::storegateway::testing {

// One item whose stored main price came from the wholesale list (80.00); its retail one is 89.90.
inline api2::Product wholesalePricedItem() {
  api2::Product product;
  product.external_id = "milk";
  product.name = "Молоко";
  product.revision = 1;
  api2::Variant& variant = product.variants.emplace().emplace_back();
  variant.barcodes = std::vector<std::string>{"4601"};
  variant.prices.push_back(api2::Price{"retail", "Розничная", {"89.90"}, "RUB", "шт", ""});
  variant.prices.push_back(api2::Price{"opt", "Оптовая", {"80.00"}, "RUB", "шт", ""});
  variant.price_found = true;
  variant.retail_price = {"80.00"};
  return product;
}

// The DataHub catalog of the data folder, holding the one product as a full snapshot left it.
inline void storeCatalogWith(const std::filesystem::path& dataDir, const api2::Product& product) {
  auto catalog = catalogdb::OpenCatalog(managerstore::CatalogDBPath(dataDir.string()));
  ASSERT_TRUE(catalog) << catalog.error().message;
  auto snapshot = (*catalog)->BeginSnapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE((*snapshot)->ApplyPage({product}));
  ASSERT_TRUE((*snapshot)->Finalize("key", "onec", "retail", 1, 1, "now"));
  ASSERT_TRUE((*catalog)->ActivateSnapshot(snapshot->get()));
}

}  // namespace scanlume::storegateway::testing
