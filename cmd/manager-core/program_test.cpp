// Runs the built scanlume-manager-core program.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "cmd/manager-core/test_support.h"
#include "testing/support/eventually.h"

namespace scanlume::managercore {
namespace {

using httpserver::testing::RawResponse;

// Launches the real program as a child process and speaks HTTP to it by hand. start picks a port
// and waits for the log line, send builds the request, and token reads the file the running
// program wrote. A test may stop and start again to get a second run over the same data folder.
class ManagerCoreProgram : public runtimecfg::testing::DataDirTest {
 protected:
  void TearDown() override {
    // The program must be gone before the fixture's teardown, and this also covers a test that
    // left early through a failed ASSERT.
    stop();
    DataDirTest::TearDown();
  }

  // Only the parent returns from here. The child sets its addresses and becomes the program, or
  // exits with 127 if that fails, which a test can tell from the program's own status 1. The
  // connector address is a closed port, so no connector answers.
  pid_t launch(std::uint16_t port) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("SCANLUME_MANAGER_CORE_LISTEN", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
      ::setenv("SCANLUME_MANAGER_CORE_CONNECTOR", testing::closedURL().c_str(), 1);
      ::execl(SCANLUME_MANAGER_CORE_BIN, SCANLUME_MANAGER_CORE_BIN, nullptr);
      ::_exit(127);
    }
    return pid;
  }

  // Starts the program and waits until it listens, which it logs once it does. (Polling the
  // port with connections instead could connect a client to itself on that very port.)
  void start() {
    port_ = testing::closedPort();
    // The log has to end in this whole line, line feed included, so a half-written line does not
    // count.
    const std::string listening = "listening 127.0.0.1:" + std::to_string(port_) + "\n";
    pid_ = launch(port_);
    bool ended = false;
    const bool started = testsupport::eventually(
        [&] {
          if (get_("manager-core.log").ends_with(listening)) return true;
          // With WNOHANG, waitpid gives 0 while the child still runs; any other result ends the
          // polling early instead of using up kPatience.
          ended = ::waitpid(pid_, nullptr, WNOHANG) != 0;
          return ended;
        },
        testsupport::kPatience, std::chrono::milliseconds(10));
    // Checked first, because the condition also returns true when the program has ended, and
    // started would then be true too.
    ASSERT_FALSE(ended) << "the program ended";
    ASSERT_TRUE(started) << "the program did not answer";
  }

  void stop() {
    // Keeps kill from ever getting -1 or 0, which would signal every process it may reach or the
    // test's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second stop harmless: a test may call it before TearDown does. After SIGKILL the
    // program cleans up nothing, and the next run can still start because the system releases its
    // lock.
    pid_ = -1;
  }

  RawResponse get(std::string_view path, std::string_view token, std::string_view host) {
    return send("GET", path, "", token, host);
  }
  RawResponse post(std::string_view path, std::string_view body) {
    // Reads the token file for each request, so after a restart the new run's token is sent.
    return send("POST", path, body, token(), "127.0.0.1:9098");
  }
  RawResponse send(std::string_view method, std::string_view path, std::string_view body,
                   std::string_view token, std::string_view host) {
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: " + std::string(host) + "\r\nConnection: close\r\n";
    // An empty token leaves the header out altogether, which is how the anonymous request is made.
    if (!token.empty()) request += "X-Corvel-Manager-Core-Token: " + std::string(token) + "\r\n";
    // The size is in bytes, not characters, as Content-Length requires for text outside ASCII.
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return httpserver::testing::exchange(port_, request + "\r\n" + std::string(body));
  }

  std::string token() const {
    std::string text = get_("manager-core-session.token");
    // Drops the line feed that writeSessionToken adds.
    return text.substr(0, text.find('\n'));
  }
  // The three-argument get above hides the fixture's get for files, so this one names the base
  // class.
  std::string get_(std::string_view name) const { return DataDirTest::get(name); }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(ManagerCoreProgram, AnswersOnlyWithTheTokenOfItsCurrentRun) {
  start();
  const std::string first = token();
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(modeOf("manager-core-session.token"), 0600);

  const auto anonymous = get("/api/status", "", "127.0.0.1:9098");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "{\"error\":\"local_session_required\",\"ok\":false}\n");
  // The token is right and only the Host differs, so a valid token alone does not open the route.
  const auto foreignHost = get("/api/status", first, "192.168.1.10:9098");
  EXPECT_EQ(foreignHost.status, 403);
  EXPECT_EQ(foreignHost.body, "{\"error\":\"local_host_required\",\"ok\":false}\n");
  const auto status = get("/api/status", first, "127.0.0.1:9098");
  ASSERT_EQ(status.status, 200) << status.body;
  const json::Value reply = testing::bodyOf(status);
  // Red because launch points the core at a port where no connector listens.
  EXPECT_EQ(*reply.find("connector")->find("state"), json::Value("red"));

  stop();
  start();
  const std::string second = token();
  EXPECT_NE(second, first);
  // The first run's token is refused although it was valid on the same data folder before the
  // restart.
  EXPECT_EQ(get("/api/status", first, "127.0.0.1:9098").status, 401);
  EXPECT_EQ(get("/api/status", second, "127.0.0.1:9098").status, 200);

  const std::string logged = get_("manager-core.log");
  EXPECT_NE(logged.find("Corvel Manager Core v" + std::string(kVersion) +
                        " listening 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << logged;
}

// The code the core shows is traded by another process, as the connector's store gateway does,
// through the DataHub files alone.
TEST_F(ManagerCoreProgram, PairingCodeIsTradedOnceByAnotherProcess) {
  start();
  // Opened for "1С" here and traded under "1c" below, so the test also relies on both spellings
  // naming one provider.
  const auto opened = post("/api/store-gateway/pairing", R"({"provider":"1С"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const json::Value reply = testing::bodyOf(opened);
  const std::string code = reply.find("code")->asString();
  ASSERT_EQ(code.size(), 6u);

  // The test process plays the other program: it opens the same data folder while the core is
  // running.
  auto gateway = managerstore::OpenManagerStore(dir_.string());
  ASSERT_TRUE(gateway) << gateway.error().message;
  auto exchanged = (*gateway)->ExchangePairing(code, "1c", "", "till", "");
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  EXPECT_EQ((*gateway)->ExchangePairing(code, "1c", "", "till", "").error().message,
            "pairing_code_invalid_or_expired");
  // Asked of the core, which must see the client that was registered through the other handle.
  const auto shown = get("/api/store-gateway/pairing", token(), "127.0.0.1:9098");
  const json::Value clients = *testing::bodyOf(shown).find("clients");
  ASSERT_EQ(clients.asArray().size(), 1u);
  EXPECT_EQ(*clients.asArray()[0].find("client_id"), json::Value("till"));
}

TEST_F(ManagerCoreProgram, EndsWithStatusOneWhenItsPortIsTaken) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  // The port stays zero, so the system picks a free one at bind, and getsockname reads it back.
  // Listening before the launch makes sure that the port is taken when the program tries it.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);

  // Uses launch and not start, since the program is expected to end. pid_ stays -1, so TearDown
  // has nothing to kill, and the waitpid below collects the child.
  const pid_t pid = launch(ntohs(address.sin_port));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(holder);
  // WEXITSTATUS means something only after a normal exit, so an end by signal has to be ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The token was written before the listener was tried.
  EXPECT_TRUE(exists("manager-core-session.token"));
}

}  // namespace
}  // namespace scanlume::managercore
