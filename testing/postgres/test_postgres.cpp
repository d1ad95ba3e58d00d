/*
 * Reads a server's details from a file of KEY=value lines, and runs the start and stop scripts as
 * child processes. server() only reads such a file. An OwnServer first needs the start script to
 * exit with 0, then reads postgres.env from its state folder; its destructor runs the stop script
 * on that same folder.
 */
#include "testing/postgres/test_postgres.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace scanlume::testpg {
namespace {

Result<Server> readServerFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    return fail(
        "PostgreSQL test server not running: " + path +
        " not found (the \"postgres\" ctest fixture starts it; by hand: "
        "testing/postgres/start-postgres <folder>, then SCANLUME_TEST_PG=<folder>/postgres.env)");
  }
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    size_t equals = line.find('=');
    // Splits at the first equals sign, so A=b=c gives key A the value b=c. Lines without one are
    // skipped, and a repeated key keeps its last value.
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  Server server;
  server.host = values["SCANLUME_PG_HOST"];
  server.port = std::atoi(values["SCANLUME_PG_PORT"].c_str());
  server.database = values["SCANLUME_PG_DATABASE"];
  server.win1251Database = values["SCANLUME_PG_WIN1251_DATABASE"];
  server.noTempDatabase = values["SCANLUME_PG_NOTEMP_DATABASE"];
  server.trust = {values["SCANLUME_PG_TRUST_USER"], ""};
  server.password = {values["SCANLUME_PG_PASSWORD_USER"], values["SCANLUME_PG_PASSWORD_PASSWORD"]};
  server.md5 = {values["SCANLUME_PG_MD5_USER"], values["SCANLUME_PG_MD5_PASSWORD"]};
  server.scram = {values["SCANLUME_PG_SCRAM_USER"], values["SCANLUME_PG_SCRAM_PASSWORD"]};
  server.superuser = {values["SCANLUME_PG_SUPER_USER"], values["SCANLUME_PG_SUPER_PASSWORD"]};
  server.logFile = values["SCANLUME_PG_LOG"];
  // A missing key reads as an empty string, and atoi turns a missing or non-numeric port into 0.
  // Only host and port are required; other fields may stay empty.
  if (server.host.empty() || server.port <= 0)
    return fail("PostgreSQL test server file " + path + " is incomplete");
  return server;
}

// Run without a shell: the scripts' folder is the checkout's, whose name may hold any letter.
int runScript(const std::string& name, const std::string& stateFolder,
              const std::string& primaryFolder = {}) {
  std::string program = std::string(SCANLUME_TEST_PG_SCRIPTS) + "/" + name;
  std::string folder = stateFolder;
  std::string primary = primaryFolder;
  // The argument list needs writable strings, hence the local copies. Without a primary the list
  // ends after the state folder, so the script gets one argument, not an empty second.
  char* arguments[] = {program.data(), folder.data(), primary.empty() ? nullptr : primary.data(),
                       nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A script ended by a signal gives -1, which callers comparing with 0 take as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<Server> server() {
  const char* named = std::getenv("SCANLUME_TEST_PG");
  return readServerFile(named && *named ? named : SCANLUME_TEST_PG_DEFAULT);
}

Result<OwnServer> OwnServer::start(const std::string& stateFolder) {
  return started(stateFolder, {});
}

Result<OwnServer> OwnServer::startStandby(const std::string& stateFolder) const {
  return started(stateFolder, state_);
}

Result<OwnServer> OwnServer::started(const std::string& stateFolder, const std::string& primary) {
  if (runScript("start-postgres", stateFolder, primary) != 0) return fail("start-postgres failed");
  Result<Server> details = readServerFile(stateFolder + "/postgres.env");
  if (!details) {
    // No object owns the started server yet, so no destructor would stop it.
    runScript("stop-postgres", stateFolder);
    return fail(details.error());
  }
  return OwnServer(stateFolder, std::move(*details));
}

OwnServer::~OwnServer() {
  // Moving from an object empties its state_, so only the last owner stops the server.
  if (state_.empty()) return;
  runScript("stop-postgres", state_);
  std::error_code ignored;
  std::filesystem::remove(state_, ignored);  // only when empty: it may hold files of the caller
}

}  // namespace scanlume::testpg
