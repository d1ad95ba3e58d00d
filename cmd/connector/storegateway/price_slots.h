#pragma once

// The price slots: which of a pushed variant's prices become its main price and its second
// price, by the price types configured for the store.

#include <string>
#include <vector>

#include "internal/api2/records.h"

namespace scanlume::storegateway {

// One configured price type: by id when the id is given, else by name (both compared trimmed
// and ignoring case); neither matches nothing.
struct PriceSlot {
  std::string id;
  std::string name;

  bool set() const { return !id.empty() || !name.empty(); }
};

bool priceTypeMatches(const PriceSlot& slot, const api2::Price& price);

// For every variant: when the first slot is set, its main price becomes the first price that
// matches it (none: no main price); otherwise the main price stays as sent. The second price
// always becomes the first price that matches the second slot, or none.
void applyPriceSlots(std::vector<api2::Product>& items, const PriceSlot& first,
                     const PriceSlot& second);

}  // namespace scanlume::storegateway
