#include "cmd/connector/products/pg_source.h"

#include <fmt/format.h>

#include "cmd/connector/products/product_shape.h"
#include "internal/pgwire/pgwire.h"
#include "internal/text/text.h"

namespace scanlume::products {

Found lookupProductPG(std::string_view barcode, const runtimecfg::RuntimeConfig& config) {
  if (text::trim(config.pg_product_sql).empty()) return fail("pg_product_sql_empty");

  auto conn = pgwire::DialPG(pgwire::ConnConfig{
      .Host = config.pg_host,
      .Port = static_cast<int>(config.pg_port),
      .Database = config.pg_database,
      .User = config.pg_user,
      .Password = config.pg_password,
      .Timeout = kPGConnectTimeout,
  });
  if (!conn) return fail(conn.error());

  auto row = [&]() -> Result<std::optional<pgwire::Row>> {
    const std::string limit = fmt::format(
        "SET statement_timeout = {}",
        std::chrono::duration_cast<std::chrono::milliseconds>(kPGStatementTimeout).count());
    if (auto set = conn->QueryRow(limit); !set) return fail(set.error());
    const std::string params[] = {std::string(barcode)};
    return conn->QueryRowParams(config.pg_product_sql, params);
  }();
  conn->Close();

  if (!row) return fail(row.error());
  if (!*row) return std::optional<Product>();
  return normalizeProductRow(TextRow((*row)->begin(), (*row)->end()));
}

}  // namespace scanlume::products
