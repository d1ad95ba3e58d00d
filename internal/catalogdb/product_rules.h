#pragma once

// The rules that turn a source's item record into one consistent set of catalog rows: variants
// that share a characteristic merge, child rows are told apart by keys, a variant without a
// stock of its own gets the exact sum of its warehouses, image hashes and attribute values
// are normalised.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api2/records.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace scanlume::catalogdb {

// The stored characteristic of a variant whose own id is blank.
inline constexpr std::string_view kBaseCharacteristic = "__scanlume_base__";

// The trimmed characteristic id, or kBaseCharacteristic when it is blank.
std::string variantKey(const api2::Variant& variant);

// Lower-cased trimmed warehouse_id, else warehouse, else "__default__"; also the stored id.
std::string stockKey(const api2::Stock& stock);
// Lower-cased trimmed package_id, else "name|unit|ratio" of the trimmed parts, lower-cased.
std::string packageKey(const api2::Package& package);
// Lower-cased trimmed price_type_id, else the lower-cased trimmed price_type.
std::string priceKey(const api2::Price& price);

// One variant per characteristic, in order of first appearance; later variants of a key add
// to the first (see the writer's rules) and every variant's barcodes are trimmed and deduplicated.
std::vector<api2::Variant> mergeVariants(const std::vector<api2::Variant>& variants);

// The exact sum of the warehouses' available (else quantity) values, six decimals at most;
// nullopt when no value reads as a number.
std::optional<std::string> sumStock(const std::vector<api2::Stock>& stocks);

// Lower-cased trimmed hash when it is 64 hexadecimal characters; nullopt otherwise.
std::optional<std::string> normalizeSHA256(std::string_view hash);

// Compact JSON with sorted object keys; longer than 262144 bytes: "attribute_value_too_large".
Result<std::string> attributeJSON(const json::Value& value);

}  // namespace scanlume::catalogdb
