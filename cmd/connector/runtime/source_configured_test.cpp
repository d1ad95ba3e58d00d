/*
 * Checks sourceConfigured against a table built from one working HTTP and one working PostgreSQL
 * configuration and variants copied from them.
 */
#include "cmd/connector/runtime/source_configured.h"

#include <gtest/gtest.h>

namespace scanlume::runtime {
namespace {

TEST(SourceConfiguredTest, FollowsTheConnectionMode) {
  struct Case {
    const char* name;
    runtimecfg::RuntimeConfig config;
    bool configured;
  };
  runtimecfg::RuntimeConfig http;
  // Despite the blanks and capitals, the case expects the HTTP branch, so the stored mode need not
  // be normalised beforehand.
  http.source_connection_mode = " HTTP ";
  http.ws_base_url = "http://1c.local";
  runtimecfg::RuntimeConfig httpBlank = http;
  httpBlank.ws_base_url = " \t";
  runtimecfg::RuntimeConfig pg;
  pg.source_connection_mode = "pg";
  pg.pg_host = "db";
  pg.pg_database = "shop";
  pg.pg_user = "reader";
  pg.pg_product_sql = "select 1";
  runtimecfg::RuntimeConfig pgBlanks = pg;
  // Blanks count as present here, unlike in ws_base_url, since the PostgreSQL fields are tested
  // untrimmed.
  pgBlanks.pg_user = "  ";
  runtimecfg::RuntimeConfig pgNoQuery = pg;
  pgNoQuery.pg_product_sql.clear();
  runtimecfg::RuntimeConfig bundleMode = http;
  // With its own field cleared, the mode has to come from the bundle's "ws"; the address copied
  // from http then satisfies the HTTP branch.
  bundleMode.source_connection_mode.clear();
  bundleMode.bundle.payload.connection_mode = "ws";
  runtimecfg::RuntimeConfig noMode = pg;
  noMode.source_connection_mode.clear();

  const Case cases[] = {
      {"http with an address", http, true},
      {"http with a blank address", httpBlank, false},
      {"pg with all four", pg, true},
      {"pg with a user of blanks", pgBlanks, true},
      {"pg without a query", pgNoQuery, false},
      {"mode from the bundle", bundleMode, true},
      {"no mode reads as postgres", noMode, true},
  };
  for (const Case& c : cases) EXPECT_EQ(sourceConfigured(c.config), c.configured) << c.name;
}

}  // namespace
}  // namespace scanlume::runtime
