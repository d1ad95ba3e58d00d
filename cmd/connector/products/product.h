#pragma once

// A product as a source gave it: the six keys every source yields ("name", "unit",
// "retail_price", "second_price", "stock", "photo_url"), in that order, and how its numbers read
// back as text. The lookup route adds "ok", "barcode" and "source"; the MK500 check prints
// three of the keys as text lines.

#include <optional>
#include <string>
#include <string_view>

#include "internal/catalogdb/catalog_store.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace scanlume::products {

inline constexpr std::string_view kPhotoURLPrefix = "/api/store-gateway/v1/images/";
// The "source" of a reply from the store's own catalog.
inline constexpr std::string_view kHubSource = "manager_data_hub";

struct Product {
  json::Object fields;
  // Catalog prices keep their stored decimal text ("89.90"); the live sources give 64-bit
  // floats, whose text is their shortest form ("89.9", "1.5e+06").
  json::NumberForm numbers = json::NumberForm::float64;
};

// A product, none (the source does not know the barcode) or the source's failure, whose text
// reaches the terminal.
using Found = Result<std::optional<Product>>;

// A stored decimal as a JSON number: its text when that is valid JSON number syntax, else the
// shortest form of the double it reads as (".5" gives 0.5); text that is no number at all
// stays a string rather than become invalid JSON.
json::Value decimalNumber(std::string_view text);

// A catalog hit with a price as a product: prices and stock as stored, the second price only
// when asked for and present (else null), stock null when the catalog has none, the photo as
// an image address ("" without one).
Product catalogProduct(const catalogdb::LookupResult& hit, bool showSecondPrice);

// The lookup's reply to a catalog hit with a price, as JSON with its line feed: catalogProduct's
// fields with "ok" true, the barcode and, unless empty, the source, keys in ascending order
// (kHubSource for the DataHub catalog; the synced catalog's answers name none). Written straight
// from the hit (every price check of a store's terminals takes this path), it is the same text
// as writeSortedJSON gives for that object.
void appendCatalogReply(std::string& out, std::string_view barcode,
                        const catalogdb::LookupResult& hit, bool showSecondPrice,
                        std::string_view source);

}  // namespace scanlume::products
