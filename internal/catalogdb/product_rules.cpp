/*
 * Folds a product's variants into one per characteristic and derives the keys and normal forms its
 * rows are stored under. mergeVariants drives the merging: the first variant of a key is copied
 * whole, and later ones pass through mergeLater, which overwrites single fields and appends list
 * items with new keys. The public key functions decide what counts as the same item, so changing
 * one changes both the merging and what the product writer stores. The remaining functions check a
 * hash and encode an attribute value.
 */
#include "internal/catalogdb/product_rules.h"

#include <set>
#include <unordered_map>

#include "internal/text/ascii.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

// Counted in bytes of the encoded JSON, so quotes and escapes use up part of it.
constexpr size_t kMaxAttributeJSON = 262144;

std::string lowerTrimmed(std::string_view value) {
  return text::toLower(text::trim(value));
}

bool isBlank(std::string_view value) {
  return text::trim(value).empty();
}

// The merged variant of one characteristic and the keys its lists already hold.
struct Merged {
  // Its own barcodes field is stale while merging; mergeVariants replaces it with the list below
  // at the end.
  api2::Variant v;
  std::vector<std::string> barcodes;
  // Trimmed barcodes already in the list above, compared with letter case.
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> stockSeen;
  std::set<std::string, std::less<>> packageSeen;
  std::set<std::string, std::less<>> priceSeen;
};

// Appends the later items whose key is new; the first item of a key wins.
template <class T, class KeyOf>
void appendNew(std::vector<T>& merged, std::set<std::string, std::less<>>& taken,
               const std::vector<T>& later, KeyOf keyOf) {
  // Each key is recorded as it is met, so a repeat within the later list is dropped as well.
  for (const T& item : later) {
    if (taken.insert(keyOf(item)).second) merged.push_back(item);
  }
}

// Marks keys as taken without removing anything, so duplicates inside the first variant's own
// lists survive.
template <class T, class KeyOf>
void recordKeys(std::set<std::string, std::less<>>& taken, const std::vector<T>& items,
                KeyOf keyOf) {
  for (const T& item : items) taken.insert(keyOf(item));
}

// The fields of one of a variant's two prices.
struct PriceFields {
  // Pointers to members let takePrice handle both prices with the same code.
  bool api2::Variant::*found;
  api2::Decimal api2::Variant::*value;
  std::string api2::Variant::*texts[4];  // type, currency, unit, period
};

constexpr PriceFields kMainPrice{&api2::Variant::price_found,
                                 &api2::Variant::retail_price,
                                 {&api2::Variant::price_type, &api2::Variant::currency,
                                  &api2::Variant::price_unit, &api2::Variant::price_period}};
constexpr PriceFields kSecondPrice{
    &api2::Variant::second_price_found,
    &api2::Variant::second_price,
    {&api2::Variant::second_price_type, &api2::Variant::second_currency,
     &api2::Variant::second_price_unit, &api2::Variant::second_price_period}};

// A later variant that found the price replaces the whole price, blank values included.
void takePrice(api2::Variant& merged, const api2::Variant& later, const PriceFields& price) {
  if (!(later.*price.found)) return;
  merged.*price.found = true;
  merged.*price.value = later.*price.value;
  for (auto text : price.texts) merged.*text = later.*text;
}

// Blank texts leave the earlier value alone, while prices and stock follow their found flags, so a
// found but blank stock still replaces an earlier number.
void mergeLater(Merged& merged, const api2::Variant& later) {
  api2::Variant& v = merged.v;
  if (!isBlank(later.characteristic)) v.characteristic = later.characteristic;
  if (!isBlank(later.unit)) v.unit = later.unit;
  takePrice(v, later, kMainPrice);
  takePrice(v, later, kSecondPrice);
  if (later.stock_found) {
    v.stock_found = true;
    v.stock = later.stock;
  }
  appendNew(v.stocks, merged.stockSeen, later.stocks, stockKey);
  appendNew(v.packages, merged.packageSeen, later.packages, packageKey);
  appendNew(v.prices, merged.priceSeen, later.prices, priceKey);
  // An attribute already present takes the later value, unlike the lists above, where the earlier
  // item wins.
  for (const json::Member& attribute : later.attributes) {
    v.attributes.set(attribute.key, attribute.value);
  }
}

// Runs for the first variant of a key too, so its own repeats are dropped: "111" and " 111 " give
// one entry.
void addBarcodes(Merged& merged, const api2::Variant& variant) {
  if (!variant.barcodes) return;
  for (const std::string& barcode : *variant.barcodes) {
    std::string_view trimmed = text::trim(barcode);
    // The blank test comes first, so an empty string is never recorded or stored.
    if (trimmed.empty() || !merged.seen.emplace(trimmed).second) continue;
    merged.barcodes.emplace_back(trimmed);
  }
}

}  // namespace

std::string variantKey(const api2::Variant& variant) {
  std::string_view id = text::trim(variant.characteristic_id);
  return std::string(id.empty() ? kBaseCharacteristic : id);
}

std::string stockKey(const api2::Stock& stock) {
  if (!isBlank(stock.warehouse_id)) return lowerTrimmed(stock.warehouse_id);
  if (!isBlank(stock.warehouse)) return lowerTrimmed(stock.warehouse);
  return "__default__";
}

std::string packageKey(const api2::Package& package) {
  if (!isBlank(package.package_id)) return lowerTrimmed(package.package_id);
  // Used when there is no id; blank parts keep their separators, so an entirely blank package
  // yields "||".
  std::string key(text::trim(package.name));
  key.append("|")
      .append(text::trim(package.unit))
      .append("|")
      .append(text::trim(package.ratio.text));
  return text::toLower(key);
}

std::string priceKey(const api2::Price& price) {
  if (!isBlank(price.price_type_id)) return lowerTrimmed(price.price_type_id);
  return lowerTrimmed(price.price_type);
}

std::vector<api2::Variant> mergeVariants(const std::vector<api2::Variant>& variants) {
  std::vector<Merged> merged;
  std::unordered_map<std::string, size_t> byKey;
  for (const api2::Variant& variant : variants) {
    std::string key = variantKey(variant);
    // The size before the append is the index the new entry will get. An index is stored because
    // growth of the vector would invalidate pointers to its elements.
    auto [found, isNew] = byKey.try_emplace(key, merged.size());
    if (isNew) {
      Merged& first = merged.emplace_back();
      first.v = variant;
      // Stores the trimmed key, so a blank id becomes kBaseCharacteristic and the writer can use
      // the field as it is.
      first.v.characteristic_id = key;
      recordKeys(first.stockSeen, variant.stocks, stockKey);
      recordKeys(first.packageSeen, variant.packages, packageKey);
      recordKeys(first.priceSeen, variant.prices, priceKey);
    } else {
      mergeLater(merged[found->second], variant);
    }
    addBarcodes(merged[found->second], variant);
  }
  std::vector<api2::Variant> result;
  result.reserve(merged.size());
  for (Merged& m : merged) {
    // The list is set even when no variant of the key had barcodes; it is then present but empty.
    m.v.barcodes = std::move(m.barcodes);
    result.push_back(std::move(m.v));
  }
  return result;
}

std::optional<std::string> normalizeSHA256(std::string_view hash) {
  std::string normalized = text::toLower(text::trim(hash));
  if (normalized.size() != 64) return std::nullopt;
  // Upper-case digits pass because the text was lower-cased above.
  for (char c : normalized) {
    if (!text::isLowerHexDigit(c)) return std::nullopt;
  }
  return normalized;
}

Result<std::string> attributeJSON(const json::Value& value) {
  // Sorted keys give the same text for objects that differ just in member order.
  std::string encoded = json::write(value, {.sortKeys = true});
  if (encoded.size() > kMaxAttributeJSON) return fail("attribute_value_too_large");
  return encoded;
}

}  // namespace scanlume::catalogdb
