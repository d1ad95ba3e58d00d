// Extra source fields mapped onto catalog keys (manager.db source_field_mappings).

#include <set>

#include "internal/json/json.h"
#include "internal/managerstore/managerstore.h"
#include "internal/managerstore/rows.h"
#include "internal/text/text.h"

namespace scanlume::managerstore {
namespace {

constexpr std::size_t kMaxMappings = 128;
// Limits count bytes, not characters: in UTF-8 an id of 41 two-byte letters is 82 bytes and too
// long.
constexpr std::size_t kMaxIdBytes = 80;
constexpr std::size_t kMaxTargetKeyBytes = 128;

// The length 3 is given explicitly because a view made from the bare literal would end at the zero
// byte and never search for it.
bool hasLineBreakOrZero(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The trimmed text is built as a separate string first, so a trim result that points into text is
// not read while text is being replaced.
void trimInPlace(std::string& text) {
  text = std::string(text::trim(text));
}

}  // namespace

// Works on its own copy and returns either the cleaned mapping or a short error code for the first
// rule broken. Trimming comes before the checks, so an id of spaces counts as empty and " Variant
// " passes as the scope "variant".
Result<SourceFieldMapping> normalizeFieldMapping(SourceFieldMapping mapping) {
  // scope and sourceKind are absent from this list because they are lower-cased as well, just
  // below.
  for (std::string* field : {&mapping.id, &mapping.label, &mapping.sourceName, &mapping.valueField,
                             &mapping.relationField, &mapping.targetKey, &mapping.configJson}) {
    trimInPlace(*field);
  }
  mapping.scope = text::toLower(text::trim(mapping.scope));
  mapping.sourceKind = text::toLower(text::trim(mapping.sourceKind));

  if (mapping.id.empty() || mapping.id.size() > kMaxIdBytes) return fail("source_field_id_invalid");
  if (mapping.scope.empty()) mapping.scope = "product";
  if (mapping.scope != "product" && mapping.scope != "variant") {
    return fail("source_field_scope_invalid");
  }
  // An exact match on the lower-cased word; an empty kind fails here, unlike an empty scope.
  if (mapping.sourceKind != "product_requisite" && mapping.sourceKind != "additional_requisite" &&
      mapping.sourceKind != "information_register") {
    return fail("source_field_kind_invalid");
  }
  if (mapping.targetKey.empty() || mapping.targetKey.size() > kMaxTargetKeyBytes) {
    return fail("source_field_target_invalid");
  }
  // scope and sourceKind need no check, having already matched fixed words. label and configJson
  // are not checked, so JSON laid out over several lines is accepted.
  for (const std::string* field : {&mapping.id, &mapping.targetKey, &mapping.sourceName,
                                   &mapping.valueField, &mapping.relationField}) {
    if (hasLineBreakOrZero(*field)) return fail("source_field_value_invalid");
  }
  // The parse result is used only as a yes or no; the text itself is what gets stored.
  if (!mapping.configJson.empty() && !json::parse(mapping.configJson)) {
    return fail("source_field_config_invalid");
  }
  return mapping;
}

// Holds managerMu_ from opening the database to the last row. A failure part way returns the
// error, never a shortened list.
Result<std::vector<SourceFieldMapping>> ManagerStore::SourceFieldMappings() {
  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto rows = (*db)->query(
      "SELECT id,label,scope,source_kind,source_name,value_field,relation_field,target_key,"
      "enabled,config_json,updated_at FROM source_field_mappings ORDER BY target_key,id");
  if (!rows) return fail(rows.error());
  std::vector<SourceFieldMapping> mappings;
  while (true) {
    auto more = rows->next();
    if (!more) return fail(more.error());
    if (!*more) break;
    // Column numbers follow the SELECT list above, so a column added in the middle shifts each
    // number after it.
    mappings.push_back({.id = rows->string(0),
                        .label = rows->string(1),
                        .scope = rows->string(2),
                        .sourceKind = rows->string(3),
                        .sourceName = rows->string(4),
                        .valueField = rows->string(5),
                        .relationField = rows->string(6),
                        .targetKey = rows->string(7),
                        .enabled = rows->int64(8) != 0,
                        .configJson = rows->string(9),
                        .updatedAt = rows->int64(10)});
  }
  return mappings;
}

// Swaps the whole table for the given list. Everything is checked before the lock is taken, so a
// bad entry is refused without touching the database or holding up other users of the manager
// lock.
Result<void> ManagerStore::ReplaceSourceFieldMappings(std::vector<SourceFieldMapping> mappings) {
  if (mappings.size() > kMaxMappings) return fail("too_many_source_fields");
  const std::int64_t updatedAt = now();
  std::set<std::string, std::less<>> ids;
  for (auto& mapping : mappings) {
    auto normalized = normalizeFieldMapping(std::move(mapping));
    if (!normalized) return fail(normalized.error());
    mapping = std::move(*normalized);
    // Ids are compared after trimming, so "a" and " a" collide, while "a" and "A" remain two ids.
    if (!ids.insert(mapping.id).second) return fail("duplicate_source_field_id");
    mapping.updatedAt = updatedAt;
  }

  sync::Lock lock(managerMu_);
  auto db = managerDb();
  if (!db) return fail(db.error());
  auto tx = (*db)->begin();
  if (!tx) return fail(tx.error());
  // The delete and the inserts share one transaction, and an early return never reaches commit.
  // Otherwise a failed insert could leave the table emptied or half filled.
  if (auto cleared = tx->exec("DELETE FROM source_field_mappings"); !cleared) {
    return fail(cleared.error());
  }
  // With an empty list nothing is inserted and the commit leaves the table empty, which is how all
  // mappings are removed.
  for (const auto& m : mappings) {
    auto inserted = tx->exec(
        "INSERT INTO source_field_mappings(id,label,scope,source_kind,source_name,value_field,"
        "relation_field,target_key,enabled,config_json,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
        m.id, m.label, m.scope, m.sourceKind, m.sourceName, m.valueField, m.relationField,
        m.targetKey, m.enabled, m.configJson, m.updatedAt);
    if (!inserted) return fail(inserted.error());
  }
  return tx->commit();
}

}  // namespace scanlume::managerstore
