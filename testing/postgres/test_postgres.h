#pragma once

// Connection details of the throw-away PostgreSQL server that the "postgres" ctest fixture
// starts (see CMakeLists.txt here).

#include <string>
#include <utility>

#include "internal/errors/error.h"

namespace scanlume::testpg {

struct Login {
  std::string user;
  std::string password;
};

struct Server {
  std::string host;
  int port = 0;
  std::string database;
  // A database in the single-byte encoding WIN1251 (empty on a server started without one).
  std::string win1251Database;
  // A database where no role may create temporary objects (empty on a server started without
  // one).
  std::string noTempDatabase;
  Login trust;     // no password asked
  Login password;  // cleartext password
  Login md5;
  Login scram;  // SCRAM-SHA-256
  // A superuser (SCRAM-SHA-256), for set-up no other role may do: extensions, operator classes,
  // event triggers, a standby's copy (empty on a server started without one).
  Login superuser;
  // The server's log (empty on a server started without one named).
  std::string logFile;
};

// The running server, read from the file SCANLUME_TEST_PG names (default: the fixture's file
// in the build folder). Fails with a clear message when no server is running.
Result<Server> server();

// Runs one statement as the trust login, which owns what tests create: their set-up and
// clean-up.
Result<void> exec(const Server& server, const std::string& sql);

// A server of the caller's own, for programs outside ctest (benchmarks): started in
// `stateFolder` and stopped when the object ends.
class OwnServer {
 public:
  static Result<OwnServer> start(const std::string& stateFolder);
  OwnServer(OwnServer&& other) noexcept
      : state_(std::exchange(other.state_, {})), server_(std::move(other.server_)) {}
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;
  ~OwnServer();

  const Server& details() const { return server_; }
  // A hot standby of this server (read-only, following it by streaming replication), started in
  // `stateFolder` and stopped when the object ends.
  Result<OwnServer> startStandby(const std::string& stateFolder) const;

 private:
  static Result<OwnServer> started(const std::string& stateFolder, const std::string& primary);
  OwnServer(std::string state, Server server)
      : state_(std::move(state)), server_(std::move(server)) {}

  std::string state_;
  Server server_;
};

}  // namespace scanlume::testpg
