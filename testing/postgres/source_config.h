#pragma once

// The connector's settings that make the test server, signed in with its SCRAM login, the
// store's catalog source.

#include "internal/runtimecfg/config.h"
#include "testing/postgres/test_postgres.h"

namespace scanlume::testpg {

inline void useAsSource(const Server& server, runtimecfg::RuntimeConfig& config) {
  config.source_connection_mode = "pg";
  config.pg_host = server.host;
  config.pg_port = server.port;
  config.pg_database = server.database;
  config.pg_user = server.scram.user;
  config.pg_password = server.scram.password;
}

}  // namespace scanlume::testpg
