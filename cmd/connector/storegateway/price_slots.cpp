/*
 * Picks the main and second price of each pushed variant out of its price list. applyPriceSlots
 * trims the configured slots once, resets the price fields it is about to decide, then walks the
 * list in order and copies the first match into each slot's fields. priceTypeMatches makes the
 * decision per entry. The list itself is left as it came.
 */
#include "cmd/connector/storegateway/price_slots.h"

#include "internal/text/text.h"

namespace scanlume::storegateway {
namespace {

// Equal strings are accepted before any folding, so lower-case copies are made just for strings
// that differ.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a == b || text::toLower(a) == text::toLower(b);
}

void clearMain(api2::Variant& v) {
  v.price_found = false;
  v.retail_price = {};
  v.price_type.clear();
  v.currency.clear();
  v.price_unit.clear();
  v.price_period.clear();
}

void clearSecond(api2::Variant& v) {
  v.second_price_found = false;
  v.second_price = {};
  v.second_price_type.clear();
  v.second_currency.clear();
  v.second_price_unit.clear();
  v.second_price_period.clear();
}

}  // namespace

// A slot with an id never falls back to its name: {"abc", "x"} does not match a price with id
// "abd" and name "x". Just the price's side is trimmed here, so the slot must arrive trimmed, as
// applyPriceSlots prepares it.
bool priceTypeMatches(const PriceSlot& slot, const api2::Price& price) {
  if (!slot.id.empty()) return equalsIgnoringCase(text::trim(price.price_type_id), slot.id);
  if (!slot.name.empty()) return equalsIgnoringCase(text::trim(price.price_type), slot.name);
  return false;
}

void applyPriceSlots(std::vector<api2::Product>& items, const PriceSlot& first,
                     const PriceSlot& second) {
  const PriceSlot slot1{std::string(text::trim(first.id)), std::string(text::trim(first.name))};
  const PriceSlot slot2{std::string(text::trim(second.id)), std::string(text::trim(second.name))};
  for (api2::Product& item : items) {
    if (!item.variants) continue;
    for (api2::Variant& v : *item.variants) {
      // Clearing comes before the scan because the found flags as sent would otherwise block a
      // match.
      if (slot1.set()) clearMain(v);
      clearSecond(v);
      for (const api2::Price& price : v.prices) {
        if (slot1.set() && !v.price_found && priceTypeMatches(slot1, price)) {
          v.price_found = true;
          v.retail_price = price.value;
          v.price_type = price.price_type;
          v.currency = price.currency;
          v.price_unit = price.unit;
          v.price_period = price.period;
        }
        // Tested apart from the first slot, so one entry can fill both.
        if (!v.second_price_found && priceTypeMatches(slot2, price)) {
          v.second_price_found = true;
          v.second_price = price.value;
          v.second_price_type = price.price_type;
          v.second_currency = price.currency;
          v.second_price_unit = price.unit;
          v.second_price_period = price.period;
        }
      }
    }
  }
}

}  // namespace scanlume::storegateway
