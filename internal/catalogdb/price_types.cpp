/*
 * Fills the two price slots of each variants row from the variant_prices rows that match two
 * chosen price type ids. The SQL text for each slot is built once, when the program starts, and
 * run by applySlot. ApplyPriceTypes changes both slots in a single transaction on the writer, so a
 * failure in either leaves both as they were. The ids differ in what blank means: a blank first id
 * leaves the main price alone, a blank second id clears the second price.
 */
#include <fmt/format.h>

#include <mutex>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

// The variants columns of one price slot, fed from the matching variant_prices row.
struct PriceSlot {
  std::string_view found, value, type, currency, unit, period;
};

constexpr PriceSlot kMainPriceSlot{"price_found", "retail_price", "price_type",
                                   "currency",    "price_unit",   "price_period"};
constexpr PriceSlot kSecondPriceSlot{"second_price_found", "second_price",
                                     "second_price_type",  "second_currency",
                                     "second_price_unit",  "second_price_period"};

// One UPDATE over all variants; each column is its own subquery with the price type id bound to
// it (six bound values). Ids match ignoring letter case, as the database lower-cases.
std::string slotUpdate(const PriceSlot& slot) {
  constexpr std::string_view match =
      "FROM variant_prices p WHERE p.external_id=variants.external_id AND "
      "p.characteristic_id=variants.characteristic_id AND LOWER(p.price_type_id)=LOWER(?)";
  auto column = [&](std::string_view source) {
    // Without a matching row the subquery gives NULL, which COALESCE turns into the empty text.
    return fmt::format("COALESCE((SELECT p.{} {} LIMIT 1),'')", source, match);
  };
  // The found flag tells that a row matches, not that it has a value: a matching row with a NULL
  // value gives 1 and NULL. With no match the slot becomes 0, NULL and empty texts, so the variant
  // loses the price it had.
  return fmt::format(
      "UPDATE variants SET {}=EXISTS(SELECT 1 {}), {}=(SELECT p.value {} LIMIT 1), {}={}, {}={}, "
      "{}={}, {}={}",
      slot.found, match, slot.value, match, slot.type, column("price_type"), slot.currency,
      column("currency"), slot.unit, column("unit"), slot.period, column("period"));
}

const std::string kMainPriceUpdate = slotUpdate(kMainPriceSlot);
const std::string kSecondPriceUpdate = slotUpdate(kSecondPriceSlot);

Result<void> applySlot(sqlite::Transaction& tx, const std::string& update, std::string_view id) {
  // One id for each placeholder: found, value, type, currency, unit and period.
  return succeeded(tx.exec(update, id, id, id, id, id, id));
}

}  // namespace

Result<void> CatalogStore::ApplyPriceTypes(std::string_view priceType1ID,
                                           std::string_view priceType2ID) {
  SharedHold lock(mu_);
  WriteTurn turn(*this);
  if (!db_) return fail(std::string(kClosedError));
  std::string_view id1 = text::trim(priceType1ID);
  std::string_view id2 = text::trim(priceType2ID);
  auto tx = db_->writer.begin();
  if (!tx) return fail(tx.error());
  if (!id1.empty()) {
    if (auto ok = applySlot(*tx, kMainPriceUpdate, id1); !ok) return ok;
  }
  if (!id2.empty()) {
    if (auto ok = applySlot(*tx, kSecondPriceUpdate, id2); !ok) return ok;
  } else {
    auto cleared = tx->exec(
        "UPDATE variants SET second_price_found=0,second_price=NULL,second_price_type='',"
        "second_currency='',second_price_unit='',second_price_period=''");
    if (auto ok = succeeded(cleared); !ok) return ok;
  }
  return tx->commit();
}

}  // namespace scanlume::catalogdb
