#include "cmd/connector/products/product.h"

#include "cmd/connector/products/product_shape.h"
#include "internal/json/fragments.h"

namespace scanlume::products {

json::Value decimalNumber(std::string_view text) {
  if (auto number = json::parseNumber(text)) return std::move(*number);
  // Stored decimals read as finite numbers, but not always in JSON's syntax (".5", "5.", "+5").
  if (auto d = readFloat(text)) return json::Value(*d);
  return json::Value(text);
}

namespace {

// decimalNumber's text, without making a value when the stored text is JSON already.
void appendDecimal(std::string& out, std::string_view text) {
  if (json::isNumberText(text)) {
    out += text;
  } else {
    json::appendTo(out, decimalNumber(text));
  }
}

void appendKey(std::string& out, std::string_view quotedKeyAndColon) {
  if (out.back() != '{') out += ',';
  out += quotedKeyAndColon;
}

}  // namespace

void appendCatalogReply(std::string& out, std::string_view barcode,
                        const catalogdb::LookupResult& hit, bool showSecondPrice,
                        std::string_view source) {
  out += '{';
  appendKey(out, R"("barcode":)");
  json::appendQuoted(out, barcode);
  appendKey(out, R"("name":)");
  json::appendQuoted(out, hit.Name);
  appendKey(out, R"("ok":true)");
  appendKey(out, R"("photo_url":")");
  if (!hit.PhotoSHA256.empty()) {
    out += kPhotoURLPrefix;
    json::appendStringText(out, hit.PhotoSHA256);
  }
  out += '"';
  appendKey(out, R"("retail_price":)");
  appendDecimal(out, hit.RetailPrice);
  appendKey(out, R"("second_price":)");
  if (showSecondPrice && hit.SecondPriceFound) {
    appendDecimal(out, hit.SecondPrice);
  } else {
    out += "null";
  }
  if (!source.empty()) {
    appendKey(out, R"("source":)");
    json::appendQuoted(out, source);
  }
  appendKey(out, R"("stock":)");
  if (hit.StockFound) {
    appendDecimal(out, hit.Stock);
  } else {
    out += "null";
  }
  appendKey(out, R"("unit":)");
  json::appendQuoted(out, hit.Unit);
  out += "}\n";
}

Product catalogProduct(const catalogdb::LookupResult& hit, bool showSecondPrice) {
  Product product;
  product.numbers = json::NumberForm::exact;
  json::Object& fields = product.fields;
  fields.reserve(6);
  fields.append("name", hit.Name);
  fields.append("unit", hit.Unit);
  fields.append("retail_price", decimalNumber(hit.RetailPrice));
  fields.append("second_price", showSecondPrice && hit.SecondPriceFound
                                    ? decimalNumber(hit.SecondPrice)
                                    : json::Value(nullptr));
  fields.append("stock", hit.StockFound ? decimalNumber(hit.Stock) : json::Value(nullptr));
  fields.append("photo_url", hit.PhotoSHA256.empty()
                                 ? std::string()
                                 : std::string(kPhotoURLPrefix) + hit.PhotoSHA256);
  return product;
}

}  // namespace scanlume::products
