/*
 * Keeps the choice of two price types, each an id and a name, as rows of catalog_meta, and lists
 * the price types found in the stored variant prices. Reads use db_->reader under a shared hold on
 * mu_; a save also takes a write turn and puts its rows in one transaction on db_->writer. Each
 * operation is bound by a deadline. When the store is closed or the deadline has passed, reading
 * the slots gives empty slots, while the other two operations return an error.
 */
#include <array>
#include <mutex>
#include <utility>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/schema.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

constexpr std::string_view kInitialisedKey = "manager_price_slots_initialized";

using SlotKey = std::pair<std::string_view, std::string PriceSlots::*>;
constexpr std::array<SlotKey, 4> kSlotKeys = {{
    {"manager_price_type_1_id", &PriceSlots::price_type_1_id},
    {"manager_price_type_1_name", &PriceSlots::price_type_1_name},
    {"manager_price_type_2_id", &PriceSlots::price_type_2_id},
    {"manager_price_type_2_name", &PriceSlots::price_type_2_name},
}};

}  // namespace

PriceSlots CatalogStore::PriceTypeSlots(const clock::Deadline& deadline) {
  SharedHold lock(mu_);
  PriceSlots slots;
  if (!db_ || !deadline.check()) return slots;
  sqlite::Database& db = db_->reader;
  // Only the exact text "1" counts: with "1 " stored the flag stays false, yet the four values
  // below are still read.
  slots.initialised = metaValue(db, kInitialisedKey) == "1";
  for (const auto& [key, member] : kSlotKeys) slots.*member = metaValue(db, key);
  return slots;
}

Result<void> CatalogStore::SavePriceTypeSlots(const clock::Deadline& deadline,
                                              const PriceSlots& slots) {
  SharedHold lock(mu_);
  WriteTurn turn(*this);
  if (!db_) return fail(std::string(kClosedError));
  if (auto left = deadline.check(); !left) return left;
  auto tx = db_->writer.begin({.keepWaiting = [&] { return deadline.check().has_value(); }});
  if (!tx) {
    // A wait for the lock that the deadline cut short is reported as the deadline's error, not as
    // the lock's.
    if (auto left = deadline.check(); !left) return left;
    return fail(tx.error());
  }
  constexpr std::string_view kWrite = "INSERT OR REPLACE INTO catalog_meta(key,value) VALUES(?,?)";
  // The mark is written whatever slots.initialised says, and commits together with the four values
  // or not at all.
  if (auto ok = succeeded(tx->exec(kWrite, kInitialisedKey, std::string_view("1"))); !ok) return ok;
  for (const auto& [key, member] : kSlotKeys) {
    // A blank value is stored as an empty string, so it replaces what an earlier save left there.
    const std::string_view value = text::trim(slots.*member);
    if (auto ok = succeeded(tx->exec(kWrite, key, value)); !ok) return ok;
  }
  // The transaction rolls back when it ends uncommitted.
  if (auto left = deadline.check(); !left) return left;
  return tx->commit();
}

Result<std::vector<api2::PriceType>> CatalogStore::PriceTypes(const clock::Deadline& deadline) {
  SharedHold lock(mu_);
  if (!db_) return fail(std::string(kClosedError));
  if (auto left = deadline.check(); !left) return std::unexpected(left.error());
  // Ids are grouped as stored, so "Retail" and "retail" are two types; names equal but for case
  // are ordered by id.
  auto rows = db_->reader.query(
      "SELECT price_type_id, MAX(price_type) FROM variant_prices WHERE TRIM(price_type_id)<>'' "
      "GROUP BY price_type_id ORDER BY LOWER(MAX(price_type)), LOWER(price_type_id)");
  if (!rows) return fail(rows.error());
  std::vector<api2::PriceType> types;
  while (true) {
    if (auto left = deadline.check(); !left) return std::unexpected(left.error());
    auto more = rows->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    std::string id(text::trim(rows->text(0)));
    if (id.empty()) continue;
    types.push_back({std::move(id), "", std::string(text::trim(rows->text(1)))});
  }
  return types;
}

}  // namespace scanlume::catalogdb
