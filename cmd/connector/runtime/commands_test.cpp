/*
 * Runs ManagerCommands and pgSchema against fakes on the loopback interface. The fixture starts a
 * fake central service that records the reported results, and FakeDesktopManager records how the
 * open-cerhost route was called, so the tests check both what was sent and what came back. A URL
 * from closedURL plays the desktop manager that isn't there. The pgSchema checks need no server,
 * since they end before a connection is tried.
 */
#include "cmd/connector/runtime/commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/files/files.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/httpserver/replies.h"
#include "internal/log/log.h"
#include "internal/version/version.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::runtime {
namespace {

// The desktop manager's open-cerhost route, answering one fixed reply and keeping the token
// each call carried.
class FakeDesktopManager {
 public:
  // The handler captures this, so the object must stay where it was built. The route is registered
  // before start, so no call can arrive without it.
  FakeDesktopManager(int status, std::string body) {
    peer_.handle("/api/wince/open-cerhost",
                 [this, status, body](httpserver::Request& request, httpserver::ResponseWriter& w) {
                   {
                     std::lock_guard lock(mu_);
                     methods_.push_back(request.method);
                     tokens_.push_back(request.headers.has("X-Corvel-Manager-Core-Token")
                                           ? request.headers.get("X-Corvel-Manager-Core-Token")
                                           : "<none>");
                   }
                   w.writeHeader(status);
                   w.write(body);
                 });
    peer_.start();
  }
  std::string url() const { return peer_.url(); }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  std::vector<std::string> methods() const {
    std::lock_guard lock(mu_);
    return methods_;
  }

 private:
  // Mutable because the const getters lock it too; the handler may run on another thread.
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
  std::vector<std::string> tokens_;
  // Declared last, so it is destroyed first, while the mutex and lists its handler uses still
  // exist.
  httpserver::testing::Peer peer_;
};

std::string closedURL() {
  return "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    central_ = std::move(fakecentral::ManagerApi::start().value());
    // The extra slashes test centralEndpoint, which has to strip them for the reports to reach
    // their route.
    config_.server_url = central_->url() + "//";
    config_.installation_token = "t0ken";
    config_.installation_id = "mgr-1";
    config_.machine_id = "m-1";
  }

  std::string writtenResult(const CommandOutcome& outcome) const {
    return outcome.result ? json::write(*outcome.result) : "none";
  }

  testsupport::TempDir dir_;
  std::unique_ptr<fakecentral::ManagerApi> central_;
  runtimecfg::RuntimeConfig config_;
};

// Of five commands, 5, 6 and 7 are reported; 0 and -1 are skipped, so the manager sees a single
// POST. Command 5 is recognised despite its spaces and capitals and fails because the fixture sets
// no pg connection mode, which also shows that a failed command doesn't stop the next.
TEST_F(CommandsTest, EachCommandIsRunAndReportedInOrder) {
  FakeDesktopManager manager(200, R"({"ok":true,"started":true,"visible":true})");
  ManagerCommands commands(dir_.path(), manager.url());
  const std::vector<ManagerCommand> list = {
      {0, "pg_schema", {}},  // no id: neither run nor reported
      {5, " PG_Schema ", {}}, {6, "Reboot", {}}, {7, "open_cerhost", {}}, {-1, "open_cerhost", {}},
  };
  commands.runManagerCommands(list, config_);

  const auto results = central_->results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].authorization, "Bearer t0ken");
  EXPECT_EQ(results[0].contentType, "application/json");
  EXPECT_EQ(results[0].body, R"({"command_id":5,"ok":false,"result":null,)"
                             R"("error":"pg_connection_mode_required","version":")" +
                                 std::string(kVersion) +
                                 R"(","installation_id":"mgr-1","machine_id":"m-1"})");
  // A missing key is written as null, so the comparison fails instead of a null pointer being
  // followed.
  EXPECT_EQ(json::write(results[1].json.find("error") ? *results[1].json.find("error") : nullptr),
            R"("unsupported_manager_command:Reboot")");
  EXPECT_EQ(json::write(results[2].json), R"({"command_id":7,"ok":true,)"
                                          R"("result":{"ok":true,"started":true,"visible":true},)"
                                          R"("error":"","version":")" +
                                              std::string(kVersion) +
                                              R"(","installation_id":"mgr-1","machine_id":"m-1"})");
  EXPECT_EQ(manager.methods(), std::vector<std::string>{"POST"});
}

// Both commands are unknown, yet each is reported. Two reports and one log line show that the 500
// answers the first report alone and that the second goes through.
TEST_F(CommandsTest, AFailedReportIsLoggedAndTheNextCommandStillRuns) {
  central_->replyToResult({500, "disk full", ""});
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink refers to lines and mu, so both are declared before it and outlive it.
  log::ScopedSink sink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  ManagerCommands commands(dir_.path(), closedURL());
  commands.runManagerCommands({{11, "one", {}}, {12, "two", {}}}, config_);

  ASSERT_EQ(central_->results().size(), 2u);
  EXPECT_EQ(central_->results()[1].json.find("command_id")->toInt64(), 12);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with("manager command 11 report failed: command result HTTP 500: disk full\n"))
      << lines[0];
}

// Each case fixes the token file and the manager's reply, then checks the header received, the
// result and the error. A blank token file sends no header, like a missing one, and a refusal
// keeps its body in both result and error.
TEST_F(CommandsTest, OpenCerhostCarriesTheCoreTokenAndKeepsTheManagersAnswer) {
  struct Case {
    std::string name;
    std::string tokenFile;  // "": no file
    int status;
    std::string body;
    std::string token;  // as the manager received it
    std::string result;
    std::string error;  // "": none
  } cases[] = {
      {"token file", " core-token\n", 200, R"({"ok":true,"already_running":true})", "core-token",
       R"({"ok":true,"already_running":true})", ""},
      {"no token file", "", 401, R"({"ok":false,"error":"local_session_required"})", "<none>",
       R"({"ok":false,"error":"local_session_required"})",
       R"(open_cerhost HTTP 401: {"ok":false,"error":"local_session_required"})"},
      {"blank token file", " \n", 200, "  started \n", "<none>", R"({"message":"started"})", ""},
      {"not installed", "t", 400, R"({"ok":false,"error":"x"})", "t", R"({"ok":false,"error":"x"})",
       R"(open_cerhost HTTP 400: {"ok":false,"error":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tokenPath = dir_.path() / "manager-core-session.token";
    // The folder is shared by all cases: without this the "no token file" case would find the
    // token of the case before it.
    std::filesystem::remove(tokenPath);
    if (!c.tokenFile.empty()) {
      ASSERT_TRUE(files::writeFileAtomic(tokenPath, c.tokenFile, 0600));
    }
    FakeDesktopManager manager(c.status, c.body);
    ManagerCommands commands(dir_.path(), manager.url());
    const CommandOutcome outcome = commands.openCerhost();
    EXPECT_EQ(manager.tokens(), std::vector<std::string>{c.token});
    EXPECT_EQ(writtenResult(outcome), c.result);
    EXPECT_EQ(outcome.error ? outcome.error->message : "", c.error);
  }
}

TEST_F(CommandsTest, OpenCerhostWithoutADesktopManagerHasOnlyAnError) {
  ManagerCommands commands(dir_.path(), closedURL());
  const CommandOutcome outcome = commands.openCerhost();
  EXPECT_FALSE(outcome.result);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(
      outcome.error->message.starts_with("manager_gui_unavailable: Post \"http://127.0.0.1:"))
      << outcome.error->message;
}

TEST(PgSchemaChecks, RefusedBeforeAnyConnection) {
  runtimecfg::RuntimeConfig config;
  // Passes the mode check, which trims and lowers it, so the blank host is what gets refused.
  config.source_connection_mode = " PG ";
  config.pg_host = "   ";
  config.pg_database = "shop";
  config.pg_user = "reader";
  // Nothing listens on port 1: a connection attempt would give another error.
  config.pg_port = 1;
  EXPECT_EQ(pgSchema(config).error().message, "pg_credentials_incomplete");
  config.pg_host = "127.0.0.1";
  config.pg_user = "";
  EXPECT_EQ(pgSchema(config).error().message, "pg_credentials_incomplete");
  // The user is still empty, so this also shows that the mode is checked before the credentials.
  config.source_connection_mode = "ws";
  EXPECT_EQ(pgSchema(config).error().message, "pg_connection_mode_required");
}

}  // namespace
}  // namespace scanlume::runtime
