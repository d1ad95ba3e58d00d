/*
 * Decides whether a source has the settings it needs by resolving the connection mode first and
 * then testing just the fields of that mode, without contacting anything.
 */
#include "cmd/connector/runtime/source_configured.h"

#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::runtime {

bool sourceConfigured(const runtimecfg::RuntimeConfig& config) {
  if (runtimecfg::IsHTTPMode(runtimecfg::SourceConnectionMode(config))) {
    return !text::trim(config.ws_base_url).empty();
  }
  return !config.pg_host.empty() && !config.pg_database.empty() && !config.pg_user.empty() &&
         !config.pg_product_sql.empty();
}

}  // namespace scanlume::runtime
