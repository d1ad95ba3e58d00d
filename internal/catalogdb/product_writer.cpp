/*
 * Turns one item record into catalog rows, handing them to a ProductRows that decides where they
 * go. writeProduct clears the product's old rows, records its revision and, unless the product is
 * deleted, writes the product row, its attributes, the merged variants with their child rows, and
 * the images. Values are passed by position, so the arguments of each add call must follow the
 * column order of the table's layout. The first failure stops the work, leaving earlier rows for
 * the caller's rollback. CatalogRows is the target that writes to a SQLite database.
 */
#include "internal/catalogdb/product_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/catalogdb/product_rules.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

// In bytes, measured after trimming.
constexpr size_t kMaxAttributeKey = 128;

using text::trim;

// A trimmed text, or NULL when it is blank.
sqlite::Arg textOrNull(std::string_view value) {
  std::string_view trimmed = trim(value);
  if (trimmed.empty()) return nullptr;
  return trimmed;
}

sqlite::Arg flag(bool value) {
  return std::int64_t{value ? 1 : 0};
}

// A price column is kept only when the source found the price and sent a value.
sqlite::Arg priceOrNull(bool found, const api2::Decimal& value) {
  return found ? textOrNull(value.text) : sqlite::Arg(nullptr);
}

// Always yields a failure: the cause with the row being written added as context.
Result<void> wrapped(const Error& cause, std::string context) {
  return fail(cause.wrap(context));
}

// Attribute rows of a product (characteristicId empty) or of a variant: blank keys and keys
// longer than 128 bytes are skipped without a word.
Result<void> writeAttributes(ProductRows& rows, std::string_view externalId,
                             const std::string* characteristicId,
                             const api2::Attributes& attributes) {
  for (const json::Member& attribute : attributes) {
    std::string_view key = trim(attribute.key);
    // A key of 128 bytes is kept and one of 129 is skipped.
    if (key.empty() || key.size() > kMaxAttributeKey) continue;
    auto encoded = attributeJSON(attribute.value);
    // Unlike a bad key, a value over the size limit fails the whole product.
    if (!encoded) {
      return wrapped(encoded.error(),
                     fmt::format("{} attribute {}", characteristicId ? "variant" : "product", key));
    }
    // Variant rows carry the characteristic id as an extra column, so the pointer chooses both the
    // table and the number of values.
    auto inserted = characteristicId
                        ? rows.add(CatalogTable::variantAttributes, externalId, *characteristicId,
                                   key, *encoded)
                        : rows.add(CatalogTable::productAttributes, externalId, key, *encoded);
    if (!inserted) return inserted;
  }
  return {};
}

// Expects a variant from mergeVariants, whose id is filled in and whose barcodes are trimmed and
// unique. The variant's own row is written before the rows that refer to it.
Result<void> writeVariant(ProductRows& rows, std::string_view externalId,
                          const api2::Variant& variant) {
  const std::string& id = variant.characteristic_id;  // already the merge key
  std::optional<std::string> stock;
  // A stock the source sent is stored as its trimmed text, without being parsed. When it is
  // missing or blank, the warehouses are summed instead: 2.5 and 1.5 give "4".
  if (variant.stock_found && !trim(variant.stock.text).empty()) {
    stock = std::string(trim(variant.stock.text));
  } else {
    stock = sumStock(variant.stocks);
  }
  // The stock flag describes the value stored, not what the source reported: it is 1 for a summed
  // stock, and 0 with a NULL stock when neither source gives a value.
  auto inserted = rows.add(
      CatalogTable::variants, externalId, id, trim(variant.characteristic), trim(variant.unit),
      flag(variant.price_found), priceOrNull(variant.price_found, variant.retail_price),
      trim(variant.price_type), trim(variant.currency), trim(variant.price_unit),
      trim(variant.price_period), flag(variant.second_price_found),
      priceOrNull(variant.second_price_found, variant.second_price),
      trim(variant.second_price_type), trim(variant.second_currency),
      trim(variant.second_price_unit), trim(variant.second_price_period), flag(stock.has_value()),
      stock ? sqlite::Arg(std::string_view(*stock)) : nullptr);
  if (!inserted) {
    return wrapped(inserted.error(),
                   fmt::format("insert variant product={} characteristic_id={}", externalId, id));
  }
  if (auto ok = writeAttributes(rows, externalId, &id, variant.attributes); !ok) return ok;

  for (const api2::Package& package : variant.packages) {
    std::string packageId(trim(package.package_id));
    // A given id keeps its letter case; the lower-cased "name|unit|ratio" key stands in just for a
    // blank one.
    if (packageId.empty()) packageId = packageKey(package);
    auto written = rows.add(CatalogTable::variantPackages, externalId, id, packageId,
                            trim(package.name), trim(package.unit), textOrNull(package.ratio.text),
                            trim(package.barcode), flag(package.is_base));
    if (!written) return written;
  }

  for (const api2::Price& price : variant.prices) {
    std::string_view priceTypeId = trim(price.price_type_id);
    // The type name stands in for a blank id with its case kept, so " Retail " is stored as
    // "Retail" although merging compares it as "retail".
    if (priceTypeId.empty()) priceTypeId = trim(price.price_type);
    // With neither id nor type there is nothing to identify the row by, so the price is left out.
    if (priceTypeId.empty()) continue;
    auto written = rows.add(CatalogTable::variantPrices, externalId, id, priceTypeId,
                            trim(price.price_type), textOrNull(price.value.text),
                            trim(price.currency), trim(price.unit), trim(price.period));
    if (!written) return written;
  }

  for (const api2::Stock& warehouseStock : variant.stocks) {
    // Here the lower-cased merge key itself is stored as the id, unlike packages and prices, which
    // keep the case of a given id.
    std::string key = stockKey(warehouseStock);
    auto written = rows.add(
        CatalogTable::variantStocks, externalId, id, key, trim(warehouseStock.warehouse),
        textOrNull(warehouseStock.quantity.text), textOrNull(warehouseStock.available.text));
    if (!written) {
      return wrapped(written.error(),
                     fmt::format("insert stock product={} characteristic_id={} warehouse={}",
                                 externalId, id, key));
    }
  }

  if (!variant.barcodes) return {};
  for (const std::string& barcode : *variant.barcodes) {
    // In this table the barcode comes first, ahead of the product and characteristic ids.
    auto written = rows.add(CatalogTable::barcodes, barcode, externalId, id);
    if (!written) {
      return wrapped(written.error(),
                     fmt::format("insert barcode product={} characteristic_id={} barcode={}",
                                 externalId, id, text::quote(barcode)));
    }
  }
  return {};
}

// One image with a bad hash fails the whole product; images are not skipped the way blank
// attribute keys are.
Result<void> writeImages(ProductRows& rows, std::string_view externalId,
                         const std::vector<api2::Image>& images) {
  for (size_t i = 0; i < images.size(); ++i) {
    const api2::Image& image = images[i];
    std::optional<std::string> hash = normalizeSHA256(image.sha256);
    // The image is named by its zero-based position, since its id may be blank.
    if (!hash) return fail(fmt::format("invalid image sha256 product={} image={}", externalId, i));
    std::string_view imageId = trim(image.image_id);
    // The view points into hash, which lives until the end of this iteration, past its last use
    // below.
    if (imageId.empty()) imageId = *hash;
    // Negative dimensions are stored as 0, while revision and sort go in unchanged.
    auto written =
        rows.add(CatalogTable::productImages, externalId, imageId, *hash, trim(image.mime),
                 trim(image.extension), std::max<std::int64_t>(image.width, 0),
                 std::max<std::int64_t>(image.height, 0), image.revision, image.sort);
    if (!written) {
      return wrapped(written.error(),
                     fmt::format("insert image product={} image_id={}", externalId, imageId));
    }
  }
  return {};
}

}  // namespace

Result<void> writeProduct(ProductRows& rows, const api2::Product& product,
                          std::string_view updatedAt) {
  // A view into product, so the record must stay alive and unchanged during the call.
  std::string_view externalId = trim(product.external_id);
  if (externalId.empty()) return fail("product external_id is empty");

  // The old rows go first, so children absent from the new record do not linger and the new rows
  // do not meet the old ones.
  if (auto deleted = rows.remove(externalId); !deleted) {
    return wrapped(deleted.error(), fmt::format("delete product external_id={}", externalId));
  }
  // Written before the deleted check, so a deleted product still leaves its revision, change token
  // and deleted flag behind.
  auto revision = rows.add(CatalogTable::productRevisions, externalId, product.revision,
                           trim(product.change_token), flag(product.deleted));
  if (!revision) {
    return wrapped(revision.error(),
                   fmt::format("write product revision external_id={}", externalId));
  }
  if (product.deleted) return {};

  // Three states are kept: NULL when the source did not say, otherwise 0 or 1.
  sqlite::Arg exportFlag = nullptr;
  if (product.export_to_vexapost) exportFlag = flag(*product.export_to_vexapost);
  auto inserted = rows.add(CatalogTable::products, externalId, trim(product.code),
                           trim(product.article), trim(product.name), trim(product.base_unit),
                           trim(product.category_id), trim(product.category),
                           textOrNull(product.weight.text), textOrNull(product.length.text),
                           textOrNull(product.width.text), textOrNull(product.height.text),
                           product.revision, trim(product.changed_at), exportFlag, updatedAt);
  if (!inserted) {
    return wrapped(inserted.error(), fmt::format("insert product external_id={} code={}",
                                                 externalId, trim(product.code)));
  }
  // The null characteristic id sends these to the product's attribute table.
  if (auto ok = writeAttributes(rows, externalId, nullptr, product.attributes); !ok) return ok;

  // A record without a variant list gets no variant rows, but its images are still written.
  if (product.variants) {
    for (const api2::Variant& variant : mergeVariants(*product.variants)) {
      if (auto ok = writeVariant(rows, externalId, variant); !ok) return ok;
    }
  }
  return writeImages(rows, externalId, product.images);
}

// Keeps a reference, so the database must outlive this object.
CatalogRows::CatalogRows(sqlite::Database& db) : db_(db) {}

Result<void> CatalogRows::remove(std::string_view externalId) {
  // Names just the products table and relies on the cascade for the children. Deleting an id that
  // is not there is no error in SQLite, so a new product passes through here too.
  return succeeded(db_.exec("DELETE FROM products WHERE external_id=?", externalId));
}

Result<void> CatalogRows::insert(CatalogTable table, std::span<const sqlite::Arg> values) {
  // The statement depends on the table alone; the values are bound to it in the order given.
  return succeeded(db_.execArgs(insertStatement(table, RowTarget::catalog), values));
}

Result<void> writeProduct(sqlite::Database& db, const api2::Product& product,
                          std::string_view updatedAt) {
  CatalogRows rows(db);
  // The CatalogRows argument selects the ProductRows overload, so this does not call itself.
  return writeProduct(rows, product, updatedAt);
}

}  // namespace scanlume::catalogdb
