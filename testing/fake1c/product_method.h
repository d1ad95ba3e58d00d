#pragma once

// The 1C product method of the fake service: GET /hs/scanlume/product?barcode=... answered from
// a table of products in one of the shapes store configurations use (plain JSON, JSON under the
// Russian names of 1C, key=value lines, the Shtrih-M contract), optionally wrapped as one JSON
// string. The service's encoding switch (BOM, UTF-16) applies to these replies too.
//
//   auto products = std::make_shared<fake1c::ProductMethod>();
//   products->setProducts({fake1c::productRecord(fake1c::sampleProduct(1, "89.90"))});
//   fake1c::serveProducts(*service, products);

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api2/records.h"
#include "internal/sync/mutex.h"
#include "testing/fake1c/fake1c.h"

namespace scanlume::fake1c {

// The method's path below the API base.
inline constexpr std::string_view kProductPath = "/product";

enum class ProductShape {
  // {"name", "unit", "retail_price", "second_price", "stock", "photo_url"}, prices as JSON
  // numbers with the exact text; a miss is 404.
  kJSON,
  // {"Наименование", "Единица", "Цена", "Остаток"}, the price as text with a decimal comma;
  // a miss is {"found": false}.
  kRussianJSON,
  // NAME=, UNIT=, PRICE=, QUANTITY= lines; a miss is "FOUND=0".
  kKeyValue,
  // {"success": true, "found", "price_found", "name", "unit", "retail_price",
  // "second_price_found", "second_price"}; a miss is "found": false.
  kShtrihM,
};

struct ProductRecord {
  std::string barcode;
  std::string name;
  std::string unit;
  std::string retailPrice;  // decimal text; "" for no price
  std::string secondPrice;  // "" for none
  std::string stock;        // "" for none
};

// The first barcode of the item's first variant with that variant's price and stock, and no
// second price: the connector shows the second price of its catalog copy only when the store's
// settings ask for one (and asks 1C for one only then), and the live answer of the sample
// store reads as that copy does.
ProductRecord productRecord(const api2::Product& item);

class ProductMethod {
 public:
  void setProducts(std::vector<ProductRecord> products);
  void setShape(ProductShape shape);
  // The whole reply body as one JSON string, as some publications send it.
  void setWrappedAsString(bool wrapped);

  Reply answer(const httpserver::Request& request) const;

 private:
  mutable sync::Mutex mu_;
  std::vector<ProductRecord> products_ GUARDED_BY(mu_);
  ProductShape shape_ GUARDED_BY(mu_) = ProductShape::kJSON;
  bool wrapped_ GUARDED_BY(mu_) = false;
};

// Serves the product method of `service` from `method`.
void serveProducts(Service& service, std::shared_ptr<ProductMethod> method);

}  // namespace scanlume::fake1c
