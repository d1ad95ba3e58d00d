#pragma once

// The tables a product's rows go to, as the writer fills them: each with the columns it writes,
// led by those of the primary key, and whether a later row of the same key replaces the earlier
// one or fails the write.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace scanlume::catalogdb {

// In an order that puts every parent table before its children.
enum class CatalogTable {
  products,
  productRevisions,
  productAttributes,
  productImages,
  variants,
  variantAttributes,
  variantPackages,
  variantPrices,
  variantStocks,
  barcodes,
};

struct TableLayout {
  std::string_view name;
  std::string_view columns;  // as written, the primary key's first
  size_t columnCount;
  size_t keyColumns;  // the leading columns that make the primary key
  bool replaces;      // INSERT OR REPLACE rather than a plain insert
};

inline constexpr std::array<TableLayout, 10> kCatalogTables{{
    {"products",
     "external_id,code,article,name,base_unit,category_id,category,weight,length,width,height,"
     "revision,changed_at,export_to_vexapost,updated_at",
     15, 1, false},
    {"product_revisions", "external_id,revision,change_token,deleted", 4, 1, true},
    {"product_attributes", "external_id,attr_key,value_json", 3, 2, false},
    {"product_images",
     "external_id,image_id,sha256,mime,extension,width,height,revision,sort_order", 9, 2, false},
    {"variants",
     "external_id,characteristic_id,characteristic,unit,price_found,retail_price,price_type,"
     "currency,price_unit,price_period,second_price_found,second_price,second_price_type,"
     "second_currency,second_price_unit,second_price_period,stock_found,stock",
     18, 2, false},
    {"variant_attributes", "external_id,characteristic_id,attr_key,value_json", 4, 3, false},
    {"variant_packages", "external_id,characteristic_id,package_id,name,unit,ratio,barcode,is_base",
     8, 3, false},
    {"variant_prices",
     "external_id,characteristic_id,price_type_id,price_type,value,currency,unit,period", 8, 3,
     false},
    {"variant_stocks", "external_id,characteristic_id,warehouse_id,warehouse,quantity,available", 6,
     3, true},
    {"barcodes", "barcode,external_id,characteristic_id", 3, 1, true},
}};

inline const TableLayout& layoutOf(CatalogTable table) {
  return kCatalogTables[static_cast<size_t>(table)];
}

// A snapshot stages its rows in tables of its connection's temporary schema named like the
// catalog's with this prefix.
inline constexpr std::string_view kStagePrefix = "stage_";

enum class RowTarget { catalog, stage };

// The insert of one row, every column of the layout bound in order.
const std::string& insertStatement(CatalogTable table, RowTarget target);

}  // namespace scanlume::catalogdb
