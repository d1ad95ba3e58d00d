#include "cmd/connector/products/product.h"

#include "cmd/connector/products/product_shape.h"

namespace scanlume::products {

json::Value decimalNumber(std::string_view text) {
  if (auto number = json::parseNumber(text)) return std::move(*number);
  // Stored decimals read as finite numbers, but not always in JSON's syntax (".5", "5.", "+5").
  if (auto d = readFloat(text)) return json::Value(*d);
  return json::Value(text);
}

Product catalogProduct(const catalogdb::LookupResult& hit, bool showSecondPrice) {
  Product product;
  product.numbers = json::NumberForm::exact;
  json::Object& fields = product.fields;
  fields.reserve(6);
  fields.append("name", hit.Name);
  fields.append("unit", hit.Unit);
  fields.append("retail_price", decimalNumber(hit.RetailPrice));
  fields.append("second_price", showSecondPrice && hit.SecondPriceFound
                                    ? decimalNumber(hit.SecondPrice)
                                    : json::Value(nullptr));
  fields.append("stock", hit.StockFound ? decimalNumber(hit.Stock) : json::Value(nullptr));
  fields.append("photo_url", hit.PhotoSHA256.empty()
                                 ? std::string()
                                 : std::string(kPhotoURLPrefix) + hit.PhotoSHA256);
  return product;
}

}  // namespace scanlume::products
