/*
 * Each call dials a connection of its own and returns the first error, whether from the dial or
 * from the statement.
 */
#include <chrono>

#include "internal/pgwire/pgwire.h"
#include "testing/postgres/test_postgres.h"

namespace scanlume::testpg {

Result<void> exec(const Server& server, const std::string& sql) {
  auto conn = pgwire::DialPG({.Host = server.host,
                              .Port = server.port,
                              .Database = server.database,
                              .User = server.trust.user,
                              .Password = "",
                              .Timeout = std::chrono::seconds(10)});
  if (!conn) return std::unexpected(conn.error());
  // Only success or failure is passed on; a row the statement returns is dropped.
  auto done = conn->QueryRow(sql);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace scanlume::testpg
