#pragma once

// One direct product lookup at the store's 1C HTTP service, and the address it asks.

#include <string>
#include <string_view>

#include "cmd/connector/products/product.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::products {

inline constexpr std::size_t kMaxSourceReplyBytes = 2 * 1024 * 1024;

struct ProductAddress {
  std::string url;
  bool valid = false;  // it parsed, and carries the price types in a sorted query
};

// ws_base_url joined with ws_endpoint_template (default "/hs/scanlume/product?barcode={barcode}";
// an absolute http(s) template stands alone), "{barcode}" form-escaped, "{barcode_raw}" with
// escapeRawBarcode, price_type_1 and (when the second price is shown) price_type_2 set.
// Fails with "ws_base_url_empty".
Result<ProductAddress> productAddress(std::string_view barcode,
                                      const runtimecfg::RuntimeConfig& config);

// GET of the product address within sourceTimeout, reply read up to 2 MiB and decoded, then
// read under the Shtrih-M contract or the plain one. Every outcome is logged with the URL
// redacted. Error texts are Russian sentences for the terminal and never carry credentials.
Found lookupProductHTTP(std::string_view barcode, const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::products
