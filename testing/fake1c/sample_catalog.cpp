/*
 * Builds catalog items from an index and a price alone, with no clock or random source, so equal
 * arguments give equal items. asChange then stamps such an item for the delta feed.
 */
#include "testing/fake1c/sample_catalog.h"

#include <fmt/format.h>

#include "internal/crypto/crypto.h"

namespace scanlume::fake1c {

// Index 1 gives "2000000000001", thirteen characters. The last digit is simply part of the index,
// not a computed check digit.
std::string sampleBarcode(std::int64_t index) {
  return fmt::format("2{:012}", index);
}

api2::Product sampleProduct(std::int64_t index, std::string_view price) {
  api2::Product product;
  product.external_id = fmt::format("item-{}", index);
  product.revision = 1;
  product.code = fmt::format("{:08}", index);
  product.article = fmt::format("ART-{}", index);
  product.name = fmt::format("Товар №{} молоко 3,2%", index);
  product.base_unit = "шт";
  // Category ids repeat every 50 items: 7 and 57 both fall in "cat-7".
  product.category_id = fmt::format("cat-{}", index % 50);
  product.category = "Молочные продукты";
  product.weight = {"0.950"};
  product.attributes.set("brand", json::Value("Бурёнка"));
  product.attributes.set("fat", json::Value(json::Number{"3.20"}));
  // The digest is taken from the external id, not from image bytes, which makes it repeatable and
  // different for each item.
  product.images.push_back(api2::Image{fmt::format("img-{}", index),
                                       crypto::sha256Hex(product.external_id), "image/jpeg", "jpg",
                                       640, 480, 1, 0});

  api2::Variant variant;
  variant.unit = "шт";
  variant.barcodes.emplace({sampleBarcode(index)});
  variant.packages.push_back(api2::Package{"box", "Коробка", "кор", {"12"}, "", false});
  variant.prices.push_back(
      api2::Price{"retail", "Розничная", {std::string(price)}, "RUB", "шт", ""});
  variant.prices.push_back(api2::Price{"opt", "Оптовая", {"90.00"}, "RUB", "шт", ""});
  variant.stock_found = true;
  // The total, as 1C's product method answers it: what is available in the warehouses.
  variant.stock = {"14.5"};
  // The last figures of the two warehouses add up to the total above, 4 + 10.5 = 14.5; the first
  // ones would give 15.5.
  variant.stocks.push_back(api2::Stock{"w1", "Зал", {"5"}, {"4"}});
  variant.stocks.push_back(api2::Stock{"w2", "Склад", {"10.5"}, {"10.5"}});
  // Repeats the "retail" entry of the price list, so both must be given the same price.
  variant.price_found = true;
  variant.retail_price = {std::string(price)};
  variant.price_type = "Розничная";
  variant.currency = "RUB";
  variant.price_unit = "шт";
  variant.second_price_found = true;
  variant.second_price = {"90.00"};
  variant.second_price_type = "Оптовая";
  variant.second_currency = "RUB";
  variant.second_price_unit = "шт";
  product.variants.emplace({std::move(variant)});
  return product;
}

// Works on its own copy of the item. "item-1" at revision 5 gets the token "item-1@5", so a later
// revision has a different token.
api2::Product asChange(api2::Product item, std::int64_t revision) {
  item.revision = revision;
  item.change_token = fmt::format("{}@{}", item.external_id, revision);
  item.changed_at = "2024-01-01T00:00:00Z";
  return item;
}

}  // namespace scanlume::fake1c
