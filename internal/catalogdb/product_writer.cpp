#include "internal/catalogdb/product_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/catalogdb/product_rules.h"
#include "internal/catalogdb/store_internal.h"
#include "internal/text/text.h"

namespace scanlume::catalogdb {
namespace {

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

Result<void> wrapped(const Error& cause, std::string context) {
  return fail(cause.wrap(context));
}

// Attribute rows of a product (characteristicId empty) or of a variant: blank keys and keys
// longer than 128 bytes are skipped without a word.
Result<void> writeAttributes(sqlite::Database& db, std::string_view externalId,
                             const std::string* characteristicId,
                             const api2::Attributes& attributes) {
  for (const json::Member& attribute : attributes) {
    std::string_view key = trim(attribute.key);
    if (key.empty() || key.size() > kMaxAttributeKey) continue;
    auto encoded = attributeJSON(attribute.value);
    if (!encoded) {
      return wrapped(encoded.error(),
                     fmt::format("{} attribute {}", characteristicId ? "variant" : "product", key));
    }
    auto inserted =
        characteristicId
            ? db.exec(
                  "INSERT INTO variant_attributes(external_id,characteristic_id,attr_key,"
                  "value_json) VALUES(?,?,?,?)",
                  externalId, *characteristicId, key, *encoded)
            : db.exec(
                  "INSERT INTO product_attributes(external_id,attr_key,value_json) "
                  "VALUES(?,?,?)",
                  externalId, key, *encoded);
    if (auto ok = succeeded(inserted); !ok) return ok;
  }
  return {};
}

Result<void> writeVariant(sqlite::Database& db, std::string_view externalId,
                          const api2::Variant& variant) {
  const std::string& id = variant.characteristic_id;  // already the merge key
  std::optional<std::string> stock;
  if (variant.stock_found && !trim(variant.stock.text).empty()) {
    stock = std::string(trim(variant.stock.text));
  } else {
    stock = sumStock(variant.stocks);
  }
  auto inserted = db.exec(
      "INSERT INTO variants(external_id,characteristic_id,characteristic,unit,price_found,"
      "retail_price,price_type,currency,price_unit,price_period,second_price_found,second_price,"
      "second_price_type,second_currency,second_price_unit,second_price_period,stock_found,stock) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      externalId, id, trim(variant.characteristic), trim(variant.unit), flag(variant.price_found),
      priceOrNull(variant.price_found, variant.retail_price), trim(variant.price_type),
      trim(variant.currency), trim(variant.price_unit), trim(variant.price_period),
      flag(variant.second_price_found),
      priceOrNull(variant.second_price_found, variant.second_price),
      trim(variant.second_price_type), trim(variant.second_currency),
      trim(variant.second_price_unit), trim(variant.second_price_period), flag(stock.has_value()),
      stock ? sqlite::Arg(std::string_view(*stock)) : nullptr);
  if (!inserted) {
    return wrapped(inserted.error(),
                   fmt::format("insert variant product={} characteristic_id={}", externalId, id));
  }
  if (auto ok = writeAttributes(db, externalId, &id, variant.attributes); !ok) return ok;

  for (const api2::Package& package : variant.packages) {
    std::string packageId(trim(package.package_id));
    if (packageId.empty()) packageId = packageKey(package);
    auto written = db.exec(
        "INSERT INTO variant_packages(external_id,characteristic_id,package_id,name,unit,ratio,"
        "barcode,is_base) VALUES(?,?,?,?,?,?,?,?)",
        externalId, id, packageId, trim(package.name), trim(package.unit),
        textOrNull(package.ratio.text), trim(package.barcode), flag(package.is_base));
    if (auto ok = succeeded(written); !ok) return ok;
  }

  for (const api2::Price& price : variant.prices) {
    std::string_view priceTypeId = trim(price.price_type_id);
    if (priceTypeId.empty()) priceTypeId = trim(price.price_type);
    if (priceTypeId.empty()) continue;
    auto written = db.exec(
        "INSERT INTO variant_prices(external_id,characteristic_id,price_type_id,price_type,value,"
        "currency,unit,period) VALUES(?,?,?,?,?,?,?,?)",
        externalId, id, priceTypeId, trim(price.price_type), textOrNull(price.value.text),
        trim(price.currency), trim(price.unit), trim(price.period));
    if (auto ok = succeeded(written); !ok) return ok;
  }

  for (const api2::Stock& warehouseStock : variant.stocks) {
    std::string key = stockKey(warehouseStock);
    auto written = db.exec(
        "INSERT OR REPLACE INTO variant_stocks(external_id,characteristic_id,warehouse_id,"
        "warehouse,quantity,available) VALUES(?,?,?,?,?,?)",
        externalId, id, key, trim(warehouseStock.warehouse),
        textOrNull(warehouseStock.quantity.text), textOrNull(warehouseStock.available.text));
    if (!written) {
      return wrapped(written.error(),
                     fmt::format("insert stock product={} characteristic_id={} warehouse={}",
                                 externalId, id, key));
    }
  }

  if (!variant.barcodes) return {};
  for (const std::string& barcode : *variant.barcodes) {
    auto written = db.exec(
        "INSERT OR REPLACE INTO barcodes(barcode,external_id,characteristic_id) VALUES(?,?,?)",
        barcode, externalId, id);
    if (!written) {
      return wrapped(written.error(),
                     fmt::format("insert barcode product={} characteristic_id={} barcode={}",
                                 externalId, id, text::quote(barcode)));
    }
  }
  return {};
}

Result<void> writeImages(sqlite::Database& db, std::string_view externalId,
                         const std::vector<api2::Image>& images) {
  for (size_t i = 0; i < images.size(); ++i) {
    const api2::Image& image = images[i];
    std::optional<std::string> hash = normalizeSHA256(image.sha256);
    if (!hash) return fail(fmt::format("invalid image sha256 product={} image={}", externalId, i));
    std::string_view imageId = trim(image.image_id);
    if (imageId.empty()) imageId = *hash;
    auto written = db.exec(
        "INSERT INTO product_images(external_id,image_id,sha256,mime,extension,width,height,"
        "revision,sort_order) VALUES(?,?,?,?,?,?,?,?,?)",
        externalId, imageId, *hash, trim(image.mime), trim(image.extension),
        std::max<std::int64_t>(image.width, 0), std::max<std::int64_t>(image.height, 0),
        image.revision, image.sort);
    if (!written) {
      return wrapped(written.error(),
                     fmt::format("insert image product={} image_id={}", externalId, imageId));
    }
  }
  return {};
}

}  // namespace

Result<void> writeProduct(sqlite::Database& db, const api2::Product& product,
                          std::string_view updatedAt) {
  std::string_view externalId = trim(product.external_id);
  if (externalId.empty()) return fail("product external_id is empty");

  if (auto deleted = db.exec("DELETE FROM products WHERE external_id=?", externalId); !deleted) {
    return wrapped(deleted.error(), fmt::format("delete product external_id={}", externalId));
  }
  auto revision = db.exec(
      "INSERT OR REPLACE INTO product_revisions(external_id,revision,change_token,deleted) "
      "VALUES(?,?,?,?)",
      externalId, product.revision, trim(product.change_token), flag(product.deleted));
  if (!revision) {
    return wrapped(revision.error(),
                   fmt::format("write product revision external_id={}", externalId));
  }
  if (product.deleted) return {};

  sqlite::Arg exportFlag = nullptr;
  if (product.export_to_vexapost) exportFlag = flag(*product.export_to_vexapost);
  auto inserted = db.exec(
      "INSERT INTO products(external_id,code,article,name,base_unit,category_id,category,weight,"
      "length,width,height,revision,changed_at,export_to_vexapost,updated_at) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      externalId, trim(product.code), trim(product.article), trim(product.name),
      trim(product.base_unit), trim(product.category_id), trim(product.category),
      textOrNull(product.weight.text), textOrNull(product.length.text),
      textOrNull(product.width.text), textOrNull(product.height.text), product.revision,
      trim(product.changed_at), exportFlag, updatedAt);
  if (!inserted) {
    return wrapped(inserted.error(), fmt::format("insert product external_id={} code={}",
                                                 externalId, trim(product.code)));
  }
  if (auto ok = writeAttributes(db, externalId, nullptr, product.attributes); !ok) return ok;

  if (product.variants) {
    for (const api2::Variant& variant : mergeVariants(*product.variants)) {
      if (auto ok = writeVariant(db, externalId, variant); !ok) return ok;
    }
  }
  return writeImages(db, externalId, product.images);
}

}  // namespace scanlume::catalogdb
