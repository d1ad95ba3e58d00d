/*
 * Answers a barcode lookup from a table held in memory, writing hits and misses in whichever reply
 * shape is set. ProductMethod::answer takes the barcode from the query, looks for its record, has
 * found or missing build the reply, and may then wrap the finished body. The setters and answer
 * share one lock, so a test can swap the table, shape or wrapping while calls are coming in.
 * productRecord turns a catalog item into a table row, and serveProducts hooks the method into a
 * service.
 */
#include "internal/sync/mutex.h"
#include "testing/fake1c/product_method.h"

#include <algorithm>

#include "internal/httpserver/http.h"
#include "internal/json/json.h"

namespace scanlume::fake1c {
namespace {

const std::string kJSONType = "application/json; charset=utf-8";
const std::string kTextType = "text/plain; charset=utf-8";

// The text itself becomes the number, so "89.90" keeps its last zero, which a double would lose.
// Empty text gives null.
json::Value number(const std::string& text) {
  return text.empty() ? json::Value(nullptr) : json::Value(json::Number{text});
}

// "120.00" becomes "120,00". Empty text stays empty, so a missing price in the Russian shape is ""
// and not null.
std::string withComma(std::string text) {
  std::ranges::replace(text, '.', ',');
  return text;
}

Reply jsonReply(int status, json::Object body) {
  return Reply{status, kJSONType, json::write(json::Value(std::move(body))), {}};
}

Reply found(ProductShape shape, const ProductRecord& product) {
  switch (shape) {
    case ProductShape::kJSON:
      return jsonReply(200, json::Object{{"name", product.name},
                                         {"unit", product.unit},
                                         {"retail_price", number(product.retailPrice)},
                                         {"second_price", number(product.secondPrice)},
                                         {"stock", number(product.stock)},
                                         {"photo_url", ""}});
    case ProductShape::kRussianJSON:
      return jsonReply(200, json::Object{{"Наименование", product.name},
                                         {"Единица", product.unit},
                                         {"Цена", withComma(product.retailPrice)},
                                         {"Остаток", withComma(product.stock)}});
    case ProductShape::kKeyValue:
      return Reply{200,
                   kTextType,
                   "FOUND=1\nNAME=" + product.name + "\nUNIT=" + product.unit +
                       "\nPRICE=" + product.retailPrice + "\nQUANTITY=" + product.stock + "\n",
                   {}};
    // Leaves the switch because this reply gains members step by step below.
    case ProductShape::kShtrihM:
      break;
  }
  // Without a retail price the product still counts as found: price_found is false and
  // retail_price is null. The second-price members are left out altogether when there is none.
  json::Object reply{{"success", true},
                     {"found", true},
                     {"price_found", !product.retailPrice.empty()},
                     {"name", product.name},
                     {"unit", product.unit},
                     {"retail_price", number(product.retailPrice)}};
  if (!product.secondPrice.empty()) {
    reply.set("second_price_found", true);
    reply.set("second_price", number(product.secondPrice));
  }
  return jsonReply(200, std::move(reply));
}

// Only the plain JSON shape reports a miss through the HTTP status; the others answer 200, so the
// client has to read the body.
Reply missing(ProductShape shape) {
  switch (shape) {
    case ProductShape::kJSON:
      return jsonReply(404, json::Object{{"error", "not_found"}});
    case ProductShape::kRussianJSON:
      return jsonReply(200, json::Object{{"found", false}});
    case ProductShape::kKeyValue:
      return Reply{200, kTextType, "FOUND=0\n", {}};
    case ProductShape::kShtrihM:
      break;
  }
  return jsonReply(200, json::Object{{"success", true}, {"found", false}});
}

}  // namespace

ProductRecord productRecord(const api2::Product& item) {
  ProductRecord record;
  record.name = item.name;
  record.unit = item.base_unit;
  if (!item.variants || item.variants->empty()) return record;
  const api2::Variant& variant = item.variants->front();
  if (variant.barcodes && !variant.barcodes->empty()) record.barcode = variant.barcodes->front();
  // The variant's own unit wins over the base unit set above, which stays when the variant names
  // none.
  if (!variant.unit.empty()) record.unit = variant.unit;
  if (variant.price_found) record.retailPrice = variant.retail_price.text;
  if (variant.stock_found) record.stock = variant.stock.text;
  return record;
}

void ProductMethod::setProducts(std::vector<ProductRecord> products) {
  sync::Lock lock(mu_);
  products_ = std::move(products);
}

void ProductMethod::setShape(ProductShape shape) {
  sync::Lock lock(mu_);
  shape_ = shape;
}

void ProductMethod::setWrappedAsString(bool wrapped) {
  sync::Lock lock(mu_);
  wrapped_ = wrapped;
}

Reply ProductMethod::answer(const httpserver::Request& request) const {
  const std::string barcode = request.query("barcode");
  sync::Lock lock(mu_);
  // The first record wins when barcodes repeat. The iterator points into products_, so the lock is
  // held until the reply has been built from it.
  const auto product =
      std::ranges::find(products_, barcode, [](const ProductRecord& p) { return p.barcode; });
  Reply reply = product == products_.end() ? missing(shape_) : found(shape_, *product);
  // Writing the body as a JSON string adds quotes and escapes: {"found":false} turns into
  // "{\"found\":false}". The content type and status stay as they were.
  if (wrapped_) reply.body = json::write(json::Value(reply.body));
  return reply;
}

void serveProducts(Service& service, std::shared_ptr<ProductMethod> method) {
  // The lambda holds its own share of the method, so the method outlives the caller's pointer, and
  // a caller that keeps one can still change the table or shape.
  service.addMethod(std::string(kProductPath), [method](const httpserver::Request& request) {
    return method->answer(request);
  });
}

}  // namespace scanlume::fake1c
