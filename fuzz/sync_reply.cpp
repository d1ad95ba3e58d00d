// A reply body of the store's 1C HTTP service, as the sync reads it: cleaned of byte order
// marks, UTF-16 and NULs, read as JSON, then as the envelope and as each reply record. Any
// bytes give a record or an error.

#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/api2/records.h"
#include "internal/api2/reply_body.h"
#include "internal/json/json.h"

namespace {

using scanlume::fuzz::require;
namespace api2 = scanlume::api2;
namespace json = scanlume::json;

// Every decimal a record holds was checked on the way in.
void decimalsAreNumbers(const api2::Product& item) {
  auto holds = [](const api2::Decimal& d) {
    require(d.empty() || api2::readDecimal(json::Value(d.text)).has_value(),
            "a decoded decimal reads again");
  };
  for (const api2::Decimal* d : {&item.weight, &item.length, &item.width, &item.height}) holds(*d);
  if (!item.variants) return;
  for (const api2::Variant& variant : *item.variants) {
    for (const api2::Decimal* d : {&variant.stock, &variant.retail_price, &variant.second_price})
      holds(*d);
    for (const api2::Stock& stock : variant.stocks) {
      holds(stock.quantity);
      holds(stock.available);
    }
    for (const api2::Price& price : variant.prices) holds(price.value);
    for (const api2::Package& package : variant.packages) holds(package.ratio);
  }
}

template <class Reply>
void readAs(const json::Value& value) {
  auto reply = json::decode<Reply>(value);
  if (!reply) return;
  if constexpr (requires { reply->items; }) {
    if (reply->items) {
      for (const api2::Product& item : *reply->items) decimalsAreNumbers(item);
    }
  }
  (void)json::write(json::encode(*reply));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = api2::decodeBody(std::string(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  require(body->find('\0') == std::string::npos, "a cleaned body holds no NUL");
  auto value = json::parse(*body, {.ignoreTrailingData = true});
  if (!value) return 0;
  readAs<api2::Envelope>(*value);
  readAs<api2::Status>(*value);
  readAs<api2::Changes>(*value);
  readAs<api2::AckResult>(*value);
  readAs<api2::FullStart>(*value);
  readAs<api2::FullPage>(*value);
  readAs<api2::FullFinish>(*value);
  return 0;
}
