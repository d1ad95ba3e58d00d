#pragma once

// The PostgreSQL live source: the administrator's product query, run with the barcode bound
// as $1.

#include <chrono>
#include <string_view>

#include "cmd/connector/products/product.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::products {

// Connecting, starting up and signing in must finish within this.
inline constexpr std::chrono::seconds kPGConnectTimeout{8};
// The server cancels a product query that runs longer, so a slow query cannot hold a
// terminal past its own wait for the answer.
inline constexpr std::chrono::seconds kPGStatementTimeout{5};

// A fresh connection per lookup, closed before returning. The barcode only ever travels as the
// value of $1 (a query that does not take exactly that one parameter is refused by the
// server). The first row becomes the product through normalizeProductRow; no row is a miss.
// Fails with "pg_product_sql_empty", the connection's error or the server's message.
Found lookupProductPG(std::string_view barcode, const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::products
