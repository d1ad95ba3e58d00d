#pragma once

#include "internal/runtimecfg/config.h"

namespace scanlume::runtime {

// Whether the configured source can be asked at all: in HTTP mode a ws_base_url that is not
// blank; otherwise pg_host, pg_database, pg_user and pg_product_sql all present (untrimmed, so
// a value of blanks counts).
bool sourceConfigured(const runtimecfg::RuntimeConfig& config);

}  // namespace scanlume::runtime
