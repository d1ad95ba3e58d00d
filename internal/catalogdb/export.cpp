#include <algorithm>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "internal/catalogdb/catalog_store.h"
#include "internal/catalogdb/store_internal.h"

namespace scanlume::catalogdb {
namespace {

// The export reads through a read-only connection of its own inside one read transaction, so
// that neither lookups nor writers wait for it. It goes through the products a page at a time in
// key order; each child table is read for the page's key range through its primary key, whose
// first column is the product's key, and its rows are handed to their owners by key.

constexpr std::string_view kProductColumns =
    "SELECT external_id,code,article,name,base_unit,category_id,category,weight,length,"
    "width,height,revision,changed_at,export_to_vexapost FROM products ";
constexpr std::string_view kPageOrder = "ORDER BY external_id LIMIT ?1";
constexpr std::string_view kPageAfter = "WHERE external_id > ?2 ";
// Products per page of ExportAll.
constexpr std::int64_t kExportPage = 500;
// Rows of the products from ?1 to ?2.
constexpr std::string_view kInRange = " WHERE external_id BETWEEN ?1 AND ?2";

constexpr std::string_view kRevisions = "SELECT external_id,change_token FROM product_revisions";
constexpr std::string_view kProductAttributes =
    "SELECT external_id,attr_key,value_json FROM product_attributes";
constexpr std::string_view kImages =
    "SELECT external_id,image_id,sha256,mime,extension,width,height,revision,sort_order "
    "FROM product_images";
constexpr std::string_view kVariants =
    "SELECT external_id,characteristic_id,characteristic,unit,price_found,retail_price,"
    "price_type,currency,price_unit,price_period,second_price_found,second_price,"
    "second_price_type,second_currency,second_price_unit,second_price_period,stock_found,stock "
    "FROM variants";
constexpr std::string_view kBarcodes = "SELECT external_id,characteristic_id,barcode FROM barcodes";
constexpr std::string_view kStocks =
    "SELECT external_id,characteristic_id,warehouse_id,warehouse,quantity,available "
    "FROM variant_stocks";
constexpr std::string_view kPackages =
    "SELECT external_id,characteristic_id,package_id,name,unit,ratio,barcode,is_base "
    "FROM variant_packages";
constexpr std::string_view kPrices =
    "SELECT external_id,characteristic_id,price_type_id,price_type,value,currency,unit,"
    "period FROM variant_prices";
constexpr std::string_view kVariantAttributes =
    "SELECT external_id,characteristic_id,attr_key,value_json FROM variant_attributes";

// Hands every row the statement gives for the arguments to fill.
template <class Fill, class... Args>
Result<void> scanRows(sqlite::Statement& statement, Fill fill, const Args&... args) {
  auto rows = statement.query(args...);
  if (!rows) return fail(rows.error());
  while (true) {
    auto more = rows->next();
    if (!more) return fail(more.error());
    if (!*more) return {};
    fill(*rows);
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

struct VariantKey {
  std::string_view externalId;
  std::string_view characteristicId;
  friend bool operator==(const VariantKey&, const VariantKey&) = default;
};

struct VariantKeyHash {
  size_t operator()(const VariantKey& key) const {
    return std::hash<std::string_view>{}(key.externalId) * 31 +
           std::hash<std::string_view>{}(key.characteristicId);
  }
};

// The statements of an export, compiled once for all its pages.
enum Query {
  kFirstPage,
  kNextPage,
  kRevisionRows,
  kProductAttributeRows,
  kImageRows,
  kVariantRows,
  kBarcodeRows,
  kStockRows,
  kPackageRows,
  kPriceRows,
  kVariantAttributeRows,
  kQueryCount,
};

Result<std::vector<sqlite::Statement>> prepareQueries(sqlite::Database& db) {
  const auto inRange = [](std::string_view select) {
    return std::string(select) + std::string(kInRange);
  };
  const std::string texts[kQueryCount] = {
      std::string(kProductColumns) + std::string(kPageOrder),
      std::string(kProductColumns) + std::string(kPageAfter) + std::string(kPageOrder),
      inRange(kRevisions),
      inRange(kProductAttributes),
      inRange(kImages),
      inRange(kVariants),
      inRange(kBarcodes),
      inRange(kStocks),
      inRange(kPackages),
      inRange(kPrices),
      inRange(kVariantAttributes),
  };
  std::vector<sqlite::Statement> statements;
  statements.reserve(kQueryCount);
  for (const std::string& text : texts) {
    auto prepared = db.prepare(text);
    if (!prepared) return fail(prepared.error());
    statements.push_back(std::move(*prepared));
  }
  return statements;
}

// One page of products being rebuilt and where each product and variant sits among them.
class Export {
 public:
  explicit Export(std::vector<sqlite::Statement>& queries) : queries_(queries) {}

  // The page of at most `limit` products after the key `after` (from the first when absent).
  Result<std::vector<api2::Product>> page(const std::optional<std::string>& after,
                                          std::int64_t limit) {
    if (auto ok = readProducts(after, limit); !ok) return fail(ok.error());
    if (products_.empty()) return std::vector<api2::Product>{};
    if (auto ok = readProductChildren(); !ok) return fail(ok.error());
    if (auto ok = readVariants(); !ok) return fail(ok.error());
    if (auto ok = readVariantChildren(); !ok) return fail(ok.error());
    return ordered();
  }

 private:
  // Hands every row of the page's products that the query gives to fill.
  template <class Fill>
  Result<void> scanPage(Query query, Fill fill) {
    return scanRows(queries_[query], fill, first_, last_);
  }

  api2::Product* product(const sqlite::Rows& row) {
    auto found = productAt_.find(row.text(0));
    return found == productAt_.end() ? nullptr : &products_[found->second];
  }

  api2::Variant* variant(const sqlite::Rows& row) {
    auto found = variantAt_.find(VariantKey{row.text(0), row.text(1)});
    if (found == variantAt_.end()) return nullptr;
    return &(*products_[found->second.first].variants)[found->second.second];
  }

  Result<void> readProducts(const std::optional<std::string>& after, std::int64_t limit) {
    auto fill = [&](const sqlite::Rows& r) {
      api2::Product& p = products_.emplace_back();
      p.external_id = r.string(0);
      p.code = r.string(1);
      p.article = r.string(2);
      p.name = r.string(3);
      p.base_unit = r.string(4);
      p.category_id = r.string(5);
      p.category = r.string(6);
      p.weight = decimal(r, 7);
      p.length = decimal(r, 8);
      p.width = decimal(r, 9);
      p.height = decimal(r, 10);
      p.revision = r.int64(11);
      p.changed_at = r.string(12);
      if (!r.isNull(13)) p.export_to_vexapost = flagSet(r, 13);
      p.variants.emplace();
    };
    auto read = after ? scanRows(queries_[kNextPage], fill, limit, *after)
                      : scanRows(queries_[kFirstPage], fill, limit);
    if (!read) return read;
    if (products_.empty()) return {};
    // The keys of a page are in order, so the page's rows of every other table lie between the
    // first and the last.
    first_ = products_.front().external_id;
    last_ = products_.back().external_id;
    productAt_.reserve(products_.size());
    for (size_t i = 0; i < products_.size(); ++i) productAt_.emplace(products_[i].external_id, i);
    return {};
  }

  Result<void> readProductChildren() {
    auto tokens = scanPage(kRevisionRows, [&](const sqlite::Rows& r) {
      if (api2::Product* p = product(r)) p->change_token = r.string(1);
    });
    if (!tokens) return tokens;
    auto attributes = scanPage(kProductAttributeRows, [&](const sqlite::Rows& r) {
      if (api2::Product* p = product(r)) addAttribute(p->attributes, r.text(1), r.text(2));
    });
    if (!attributes) return attributes;
    return scanPage(kImageRows, [&](const sqlite::Rows& r) {
      if (api2::Product* p = product(r)) {
        p->images.push_back(api2::Image{r.string(1), r.string(2), r.string(3), r.string(4),
                                        r.int64(5), r.int64(6), r.int64(7), r.int64(8)});
      }
    });
  }

  Result<void> readVariants() {
    auto read = scanPage(kVariantRows, [&](const sqlite::Rows& r) {
      api2::Product* p = product(r);
      if (p == nullptr) return;
      api2::Variant& v = p->variants->emplace_back();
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
    if (!read) return read;
    for (size_t i = 0; i < products_.size(); ++i) {
      const std::vector<api2::Variant>& variants = *products_[i].variants;
      for (size_t k = 0; k < variants.size(); ++k) {
        variantAt_.emplace(VariantKey{products_[i].external_id, variants[k].characteristic_id},
                           std::pair{i, k});
      }
    }
    return {};
  }

  Result<void> readVariantChildren() {
    auto barcodes = scanPage(kBarcodeRows, [&](const sqlite::Rows& r) {
      api2::Variant* v = variant(r);
      if (v == nullptr) return;
      if (!v->barcodes) v->barcodes.emplace();
      v->barcodes->push_back(r.string(2));
    });
    if (!barcodes) return barcodes;
    auto stocks = scanPage(kStockRows, [&](const sqlite::Rows& r) {
      if (api2::Variant* v = variant(r)) {
        v->stocks.push_back(api2::Stock{r.string(2), r.string(3), decimal(r, 4), decimal(r, 5)});
      }
    });
    if (!stocks) return stocks;
    auto packages = scanPage(kPackageRows, [&](const sqlite::Rows& r) {
      if (api2::Variant* v = variant(r)) {
        v->packages.push_back(api2::Package{r.string(2), r.string(3), r.string(4), decimal(r, 5),
                                            r.string(6), flagSet(r, 7)});
      }
    });
    if (!packages) return packages;
    auto prices = scanPage(kPriceRows, [&](const sqlite::Rows& r) {
      if (api2::Variant* v = variant(r)) {
        v->prices.push_back(api2::Price{r.string(2), r.string(3), decimal(r, 4), r.string(5),
                                        r.string(6), r.string(7)});
      }
    });
    if (!prices) return prices;
    return scanPage(kVariantAttributeRows, [&](const sqlite::Rows& r) {
      if (api2::Variant* v = variant(r)) addAttribute(v->attributes, r.text(2), r.text(3));
    });
  }

  // Everything in the database's text order (bytes, as std::string compares).
  std::vector<api2::Product> ordered() {
    variantAt_.clear();
    productAt_.clear();
    for (api2::Product& p : products_) {
      sortAttributes(p.attributes);
      std::ranges::sort(p.images, [](const api2::Image& a, const api2::Image& b) {
        return std::tie(a.sort, a.image_id) < std::tie(b.sort, b.image_id);
      });
      std::ranges::sort(*p.variants, {}, &api2::Variant::characteristic_id);
      for (api2::Variant& v : *p.variants) {
        if (v.barcodes) std::ranges::sort(*v.barcodes);
        std::ranges::sort(v.stocks, {}, &api2::Stock::warehouse_id);
        std::ranges::sort(v.packages, {}, &api2::Package::package_id);
        std::ranges::sort(v.prices, {}, &api2::Price::price_type_id);
        sortAttributes(v.attributes);
      }
    }
    std::vector<size_t> order(products_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::ranges::sort(order, {},
                      [&](size_t i) -> const std::string& { return products_[i].external_id; });
    std::vector<api2::Product> result;
    result.reserve(products_.size());
    for (size_t i : order) result.push_back(std::move(products_[i]));
    return result;
  }

  static void sortAttributes(api2::Attributes& attributes) {
    std::ranges::sort(attributes.members(), {}, &json::Member::key);
  }

  std::vector<sqlite::Statement>& queries_;
  std::string first_;
  std::string last_;
  std::vector<api2::Product> products_;
  std::unordered_map<std::string_view, size_t> productAt_;
  std::unordered_map<VariantKey, std::pair<size_t, size_t>, VariantKeyHash> variantAt_;
};

}  // namespace

Result<void> CatalogStore::ExportPages(std::int64_t pageSize, const ExportVisitor& visit) {
  // The file must not be swapped under the export's connection, yet a swap must not wait for it
  // on mu_: while a swap waits there, mu_ lets no lookup in, and an export of a large catalog
  // runs for seconds. A swap waits on the file lock instead, which lookups do not take.
  sync::Lock files(fileMu_);
  SharedHold lock(mu_);
  if (!db_) return fail(std::string(kClosedError));
  auto opened = openReader(readPath_, db_->map, standIn_ ? Access::readOnly : access());
  if (!opened) return fail(opened.error());
  sqlite::Database db = std::move(*opened);
  auto queries = prepareQueries(db);
  if (!queries) return fail(queries.error());
  // One read transaction: every page is read as of one moment, whatever is written meanwhile.
  if (auto begun = db.exec("BEGIN"); !begun) return fail(begun.error());
  Result<void> result;
  std::optional<std::string> after;
  while (result) {
    auto page = Export(*queries).page(after, std::max<std::int64_t>(pageSize, 1));
    if (!page) {
      result = fail(page.error());
    } else if (page->empty()) {
      break;
    } else {
      after = page->back().external_id;
      result = visit(*page);
    }
  }
  (void)db.exec("ROLLBACK");
  queries->clear();  // statements end before their connection
  return noticeDamage(result);
}

Result<std::vector<api2::Product>> CatalogStore::ExportAll() {
  std::vector<api2::Product> all;
  auto exported = ExportPages(kExportPage, [&](std::vector<api2::Product>& page) {
    std::ranges::move(page, std::back_inserter(all));
    return Result<void>{};
  });
  if (!exported) return fail(exported.error());
  return all;
}

}  // namespace scanlume::catalogdb
