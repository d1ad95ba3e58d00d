#pragma once

// The PostgreSQL server of a relay benchmark: the running one that SCANLUME_TEST_PG names, else
// one of the benchmark's own, started in a folder of that name and kept alive in `own`.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/postgres/test_postgres.h"

namespace scanlume::relaybench {

inline Result<testpg::Server> benchServer(std::optional<testpg::OwnServer>& own,
                                          const std::string& folder) {
  if (const char* named = std::getenv("SCANLUME_TEST_PG"); named && *named) {
    return testpg::server();
  }
  auto started = testpg::OwnServer::start(folder + "." + std::to_string(::getpid()));
  if (!started) return fail(started.error());
  own.emplace(std::move(*started));
  return own->details();
}

}  // namespace scanlume::relaybench
