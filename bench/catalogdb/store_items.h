/*
 * Makes synthetic products as a pure function of an index, so a caller can load a catalog and
 * later work out a barcode it holds without keeping a list. product() takes its id from
 * productId() and its codes from barcode(), which lookups call with the same index. No state is
 * kept between calls; a new revision and price shift turn the same index into a changed record for
 * a delta.
 */
#pragma once

// The products of the catalog benchmarks, as a store's 1C sends them: about 1.2 variants, 2
// barcodes, 3 prices, 2 stocks, 1 image and 5 attributes each.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/api2/records.h"

namespace scanlume::catalogbench {

using api2::Decimal;
using api2::Product;

// 1C ids are GUIDs: spread over the key space rather than arriving in order.
inline std::string productId(int i) {
  // Unsigned multiplication wraps, which scatters neighbouring indexes. The index itself fills the
  // last group, so ids stay distinct: 1 gives 9e3779b9-7f4a-4c15-0001-000000000001.
  const std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", h >> 32, (h >> 16) & 0xffff, h & 0xfff,
                     i & 0xffff, static_cast<std::uint64_t>(i));
}

// Zero padding keeps the length at 12 for a one-digit n: barcode(12, 1) is 460000000121.
inline std::string barcode(int product, int n) {
  return fmt::format("46{:09}{}", product, n);
}

// Every fifth product has a second characteristic, which takes one of the two barcodes.
inline Product product(int i, std::int64_t revision, int priceShift = 0) {
  Product p;
  p.external_id = productId(i);
  p.revision = revision;
  p.change_token = fmt::format("ct-{}-{}", i, revision);
  p.changed_at = "2024-05-01T10:00:00";
  p.code = fmt::format("{:08}", i);
  p.article = fmt::format("ART-{}", i % 5000);
  p.name = fmt::format("Молоко пастеризованное 3,2% «Домик» {} л", i % 3 + 1);
  p.base_unit = "шт";
  p.category_id = fmt::format("cat-{}", i % 200);
  p.category = "Молочные продукты";
  p.weight = Decimal{fmt::format("{}.{:03}", i % 10, i % 1000)};
  p.attributes.set("brand", "Домик в деревне");
  p.attributes.set("fat", json::Number{"3.20"});
  p.attributes.set("country", "RU");
  p.attributes.set("shelf_days", i % 30);
  p.attributes.set("organic", i % 7 == 0);
  p.images = {
      {fmt::format("img-{}", i), fmt::format("{:064x}", i), "image/jpeg", "jpg", 800, 600, 1, 0}};
  const bool twoVariants = i % 5 == 0;
  auto& variants = p.variants.emplace();
  for (int v = 0; v < (twoVariants ? 2 : 1); ++v) {
    auto& variant = variants.emplace_back();
    variant.characteristic_id = v == 0 ? "" : fmt::format("char-{}", i);
    variant.characteristic = v == 0 ? "" : "1 л";
    variant.unit = "шт";
    // Product 5 has barcode(5, 0) on its first variant and barcode(5, 1) on the second; product 6
    // has both on its only one.
    variant.barcodes = twoVariants ? std::vector<std::string>{barcode(i, v)}
                                   : std::vector<std::string>{barcode(i, 0), barcode(i, 1)};
    // Only the first variant gets prices and stocks, so a lookup that needs a price must use
    // barcode 0 when the index divides by five.
    if (v == 0) {
      // Stays within 50 to 249: index 199 with shift 1 wraps to 50, giving 50.90, 45.50 and 40.00.
      const int price = 50 + (i + priceShift) % 200;
      variant.prices = {
          {"retail", "Розничная", Decimal{fmt::format("{}.90", price)}, "RUB", "шт", ""},
          {"promo", "Акция", Decimal{fmt::format("{}.50", price - 5)}, "RUB", "шт", ""},
          {"opt", "Оптовая", Decimal{fmt::format("{}.00", price - 10)}, "RUB", "шт", ""}};
      variant.price_found = true;
      // Relies on the retail price being first in the list above.
      variant.retail_price = variant.prices[0].value;
      variant.price_type = "Розничная";
      variant.currency = "RUB";
      variant.stocks = {{"main", "Торговый зал", Decimal{fmt::format("{}", i % 50)},
                         Decimal{fmt::format("{}.5", i % 40)}},
                        {"store", "Склад", Decimal{"12.000"}, Decimal{"10"}}};
    }
  }
  return p;
}

}  // namespace scanlume::catalogbench
