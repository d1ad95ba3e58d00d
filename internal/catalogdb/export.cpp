#include <mutex>
#include <span>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/store_internal.h"

namespace scanlume::catalogdb {
namespace {

// Products are read in chunks, each with one ordered query per child table over the chunk's
// range of ids. No query stays open between chunks, so lookups (which share the one
// connection) run in between; the store's read lock keeps writers out for the whole export.
constexpr std::int64_t kChunkProducts = 500;

constexpr std::string_view kProductColumns =
    "SELECT p.external_id,p.code,p.article,p.name,p.base_unit,p.category_id,p.category,p.weight,"
    "p.length,p.width,p.height,p.revision,p.changed_at,p.export_to_vexapost,r.change_token "
    "FROM products p LEFT JOIN product_revisions r ON r.external_id=p.external_id ";
const std::string kFirstProducts =
    std::string(kProductColumns) + "WHERE p.external_id>=? ORDER BY p.external_id LIMIT ?";
const std::string kLaterProducts =
    std::string(kProductColumns) + "WHERE p.external_id>? ORDER BY p.external_id LIMIT ?";

constexpr std::string_view kProductAttributes =
    "SELECT external_id,attr_key,value_json FROM product_attributes "
    "WHERE external_id BETWEEN ? AND ? ORDER BY external_id,attr_key";
constexpr std::string_view kImages =
    "SELECT external_id,image_id,sha256,mime,extension,width,height,revision,sort_order "
    "FROM product_images WHERE external_id BETWEEN ? AND ? "
    "ORDER BY external_id,sort_order,image_id";
constexpr std::string_view kVariants =
    "SELECT external_id,characteristic_id,characteristic,unit,price_found,retail_price,"
    "price_type,currency,price_unit,price_period,second_price_found,second_price,"
    "second_price_type,second_currency,second_price_unit,second_price_period,stock_found,stock "
    "FROM variants WHERE external_id BETWEEN ? AND ? ORDER BY external_id,characteristic_id";
constexpr std::string_view kBarcodes =
    "SELECT external_id,characteristic_id,barcode FROM barcodes "
    "WHERE external_id BETWEEN ? AND ? ORDER BY external_id,characteristic_id,barcode";
constexpr std::string_view kStocks =
    "SELECT external_id,characteristic_id,warehouse_id,warehouse,quantity,available "
    "FROM variant_stocks WHERE external_id BETWEEN ? AND ? "
    "ORDER BY external_id,characteristic_id,warehouse_id";
constexpr std::string_view kPackages =
    "SELECT external_id,characteristic_id,package_id,name,unit,ratio,barcode,is_base "
    "FROM variant_packages WHERE external_id BETWEEN ? AND ? "
    "ORDER BY external_id,characteristic_id,package_id";
constexpr std::string_view kPrices =
    "SELECT external_id,characteristic_id,price_type_id,price_type,value,currency,unit,period "
    "FROM variant_prices WHERE external_id BETWEEN ? AND ? "
    "ORDER BY external_id,characteristic_id,price_type_id";
constexpr std::string_view kVariantAttributes =
    "SELECT external_id,characteristic_id,attr_key,value_json FROM variant_attributes "
    "WHERE external_id BETWEEN ? AND ? ORDER BY external_id,characteristic_id,attr_key";

struct VariantOwner {
  std::string_view externalId;
  api2::Variant* variant;
};

// Key order is the database's text order (bytes), which std::string::compare follows.
int compareKey(const api2::Product& owner, const sqlite::Rows& row) {
  return owner.external_id.compare(row.text(0));
}

int compareKey(const VariantOwner& owner, const sqlite::Rows& row) {
  if (int order = owner.externalId.compare(row.text(0)); order != 0) return order;
  return owner.variant->characteristic_id.compare(row.text(1));
}

// Hands each row of a query sorted by its key columns to the owner with the same key; owners
// are sorted by the same key. Rows without an owner are passed over.
template <class Owner, class Fill>
scanlume::Status attachRows(sqlite::Database& db, std::string_view sql,
                            std::span<const api2::Product> chunk, std::span<Owner> owners,
                            Fill fill) {
  auto rows = db.query(sql, chunk.front().external_id, chunk.back().external_id);
  if (!rows) return fail(rows.error());
  size_t i = 0;
  while (true) {
    auto more = rows->next();
    if (!more) return fail(more.error());
    if (!*more) return {};
    while (i < owners.size()) {
      int order = compareKey(owners[i], *rows);
      if (order < 0) {
        ++i;
        continue;
      }
      if (order == 0) fill(owners[i], *rows);
      break;
    }
  }
}

bool numbersAsDoubles(json::Value& value) {
  switch (value.kind()) {
    case json::Kind::number: {
      std::optional<double> number = value.toDouble();
      if (!number) return false;
      value = json::Value(*number);
      return true;
    }
    case json::Kind::array:
      for (json::Value& item : value.asArray()) {
        if (!numbersAsDoubles(item)) return false;
      }
      return true;
    case json::Kind::object:
      for (json::Member& member : value.asObject()) {
        if (!numbersAsDoubles(member.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

// A stored attribute as a value with its numbers read as doubles; one that does not decode is
// skipped without a word.
void addAttribute(api2::Attributes& attributes, std::string_view key, std::string_view stored) {
  auto value = json::parse(stored);
  if (!value || !numbersAsDoubles(*value)) return;
  attributes.append(std::string(key), std::move(*value));
}

api2::Decimal decimal(const sqlite::Rows& row, int column) {
  return api2::Decimal{row.string(column)};
}

bool flagSet(const sqlite::Rows& row, int column) {
  return row.int64(column) != 0;
}

Result<bool> readProducts(sqlite::Database& db, const std::string* after,
                          std::vector<api2::Product>& products) {
  auto rows = after ? db.query(kLaterProducts, *after, kChunkProducts)
                    : db.query(kFirstProducts, "", kChunkProducts);
  if (!rows) return fail(rows.error());
  bool any = false;
  while (true) {
    auto more = rows->next();
    if (!more) return fail(more.error());
    if (!*more) return any;
    any = true;
    api2::Product& p = products.emplace_back();
    p.external_id = rows->string(0);
    p.code = rows->string(1);
    p.article = rows->string(2);
    p.name = rows->string(3);
    p.base_unit = rows->string(4);
    p.category_id = rows->string(5);
    p.category = rows->string(6);
    p.weight = decimal(*rows, 7);
    p.length = decimal(*rows, 8);
    p.width = decimal(*rows, 9);
    p.height = decimal(*rows, 10);
    p.revision = rows->int64(11);
    p.changed_at = rows->string(12);
    if (!rows->isNull(13)) p.export_to_vexapost = flagSet(*rows, 13);
    p.change_token = rows->string(14);
    p.variants.emplace();
  }
}

scanlume::Status readVariantChildren(sqlite::Database& db, std::span<const api2::Product> chunk,
                                     std::span<VariantOwner> owners) {
  auto barcodes =
      attachRows(db, kBarcodes, chunk, owners, [](VariantOwner& o, const sqlite::Rows& r) {
        if (!o.variant->barcodes) o.variant->barcodes.emplace();
        o.variant->barcodes->push_back(r.string(2));
      });
  if (!barcodes) return barcodes;
  auto stocks = attachRows(db, kStocks, chunk, owners, [](VariantOwner& o, const sqlite::Rows& r) {
    o.variant->stocks.push_back(
        api2::Stock{r.string(2), r.string(3), decimal(r, 4), decimal(r, 5)});
  });
  if (!stocks) return stocks;
  auto packages =
      attachRows(db, kPackages, chunk, owners, [](VariantOwner& o, const sqlite::Rows& r) {
        o.variant->packages.push_back(api2::Package{r.string(2), r.string(3), r.string(4),
                                                    decimal(r, 5), r.string(6), flagSet(r, 7)});
      });
  if (!packages) return packages;
  auto prices = attachRows(db, kPrices, chunk, owners, [](VariantOwner& o, const sqlite::Rows& r) {
    o.variant->prices.push_back(api2::Price{r.string(2), r.string(3), decimal(r, 4), r.string(5),
                                            r.string(6), r.string(7)});
  });
  if (!prices) return prices;
  return attachRows(db, kVariantAttributes, chunk, owners,
                    [](VariantOwner& o, const sqlite::Rows& r) {
                      addAttribute(o.variant->attributes, r.text(2), r.text(3));
                    });
}

scanlume::Status readChildren(sqlite::Database& db, std::span<api2::Product> chunk) {
  auto attributes =
      attachRows(db, kProductAttributes, chunk, chunk, [](api2::Product& p, const sqlite::Rows& r) {
        addAttribute(p.attributes, r.text(1), r.text(2));
      });
  if (!attributes) return attributes;
  auto images = attachRows(db, kImages, chunk, chunk, [](api2::Product& p, const sqlite::Rows& r) {
    p.images.push_back(api2::Image{r.string(1), r.string(2), r.string(3), r.string(4), r.int64(5),
                                   r.int64(6), r.int64(7), r.int64(8)});
  });
  if (!images) return images;
  auto variants =
      attachRows(db, kVariants, chunk, chunk, [](api2::Product& p, const sqlite::Rows& r) {
        api2::Variant& v = p.variants->emplace_back();
        v.characteristic_id = r.string(1);
        v.characteristic = r.string(2);
        v.unit = r.string(3);
        v.price_found = flagSet(r, 4);
        v.retail_price = decimal(r, 5);
        v.price_type = r.string(6);
        v.currency = r.string(7);
        v.price_unit = r.string(8);
        v.price_period = r.string(9);
        v.second_price_found = flagSet(r, 10);
        v.second_price = decimal(r, 11);
        v.second_price_type = r.string(12);
        v.second_currency = r.string(13);
        v.second_price_unit = r.string(14);
        v.second_price_period = r.string(15);
        v.stock_found = flagSet(r, 16);
        v.stock = decimal(r, 17);
      });
  if (!variants) return variants;

  std::vector<VariantOwner> owners;
  for (api2::Product& product : chunk) {
    for (api2::Variant& variant : *product.variants)
      owners.push_back({product.external_id, &variant});
  }
  if (owners.empty()) return {};
  return readVariantChildren(db, chunk, owners);
}

}  // namespace

Result<std::vector<api2::Product>> CatalogStore::ExportAll() {
  std::shared_lock lock(mu_);
  if (!db_) return fail(std::string(kClosedError));
  std::vector<api2::Product> products;
  std::optional<std::string> after;  // the last id of the previous chunk
  while (true) {
    const size_t begin = products.size();
    auto read = readProducts(*db_, after ? &*after : nullptr, products);
    if (!read) return fail(read.error());
    if (!*read) break;
    std::span<api2::Product> chunk(products.begin() + static_cast<std::ptrdiff_t>(begin),
                                   products.end());
    if (auto filled = readChildren(*db_, chunk); !filled) return fail(filled.error());
    if (static_cast<std::int64_t>(chunk.size()) < kChunkProducts) break;
    after = products.back().external_id;
  }
  return products;
}

}  // namespace scanlume::catalogdb
