/*
 * Runs the fake adb program as a separate process and checks its output, its exit status and what
 * it leaves on the device. A test first lays out devices, packages or scenarios through FakeAdb
 * and Device, then issues commands, and state set by one command is seen by the next. An
 * in-process HTTP peer plays the Agent's connector, and plain loopback sockets play the VNC
 * client. The fixture gives a test its own temporary folder, so nothing carries over between
 * tests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "internal/clock/clock.h"
#include "internal/clock/manual_clock.h"
#include "internal/httpserver/peer_test_support.h"
#include "internal/platform/program_run.h"
#include "testing/fakeadb/device_folder.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"

namespace scanlume::fakeadb {
namespace {

using namespace std::chrono_literals;

// The digits of `"key":<digits>,` in the text, that member taken out.
std::string takeNumber(std::string& text, const std::string& key) {
  // The match needs the colon right after the key. With key a, the text {"a":12,"b":3} returns 12
  // and becomes {"b":3}.
  const std::string head = "\"" + key + "\":";
  const std::size_t start = text.find(head);
  // A missing key leaves the text as it was and gives an empty string, which then fails the
  // caller's comparison.
  if (start == std::string::npos) return {};
  // The member must have a comma after it, so it can't be the last one in its object.
  const std::size_t end = text.find(',', start);
  std::string digits = text.substr(start + head.size(), end - start - head.size());
  text.erase(start, end + 1 - start);
  return digits;
}

// What a client connecting to the port reads before the other side closes (at most 12 bytes,
// 2 s); none when the connection is refused.
std::optional<std::string> firstBytes(int port) {
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // A recv that runs out of time returns -1 and ends the loop below just as a close does, so a
  // silent peer also yields what was read so far.
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Keeps a refused connection (no value) apart from one that was accepted and closed without a
  // byte (an empty string). The forward test depends on that difference.
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    return std::nullopt;
  }
  std::string read;
  char buffer[12];
  // TCP may deliver the greeting in pieces, so the loop asks for the room still left: after 5
  // bytes it requests 7 more. The limit of 12 is exactly the length of the "RFB 003.008\n"
  // greeting.
  for (ssize_t n; read.size() < sizeof buffer &&
                  (n = ::recv(client, buffer, sizeof buffer - read.size(), 0)) > 0;) {
    read.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);
  return read;
}

constexpr std::string_view kDroidVnc = "net.christianbeier.droidvnc_ng";

class FakeAdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string, and
    // afterwards it holds the real path. If that fails, the assertion leaves SetUp early and
    // googletest skips the test body, so adb_ is not used while empty.
    std::string pattern = (fs::temp_directory_path() / "fake_adb_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    adb_.emplace(folder_, SCANLUME_FAKE_ADB_BIN);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs one command to its end on the system clock. In the result, failure is empty on success
  // and otherwise holds a text such as "exit status 1".
  platform::ProgramRun adb(const Words& arguments) {
    return platform::runProgram(adb_->program(), arguments, clock::systemClock(), 60s);
  }
  // A control broadcast to the test Agent of device R1; its output.
  std::string broadcast(const std::string& action, const Words& extras = {}) {
    Words command = {"-s",
                     "R1",
                     "shell",
                     "am",
                     "broadcast",
                     "-a",
                     "com.test.agent." + action,
                     "-n",
                     "com.test.agent/.ControlReceiver"};
    command.insert(command.end(), extras.begin(), extras.end());
    return adb(command).output;
  }

  // Also holds the local files that tests install or push.
  fs::path folder_;
  // Optional because it can be built only once SetUp has made the folder.
  std::optional<FakeAdb> adb_;
};

// Follows the Agent from configuration through one heartbeat to its status report, then checks
// that a disabled Agent no longer answers.
TEST_F(FakeAdbTest, TheAgentAnswersItsControlBroadcasts) {
  // The connector the Agent beats with its token.
  std::string bearer;
  httpserver::testing::Peer connector;
  connector.handle("/api/device/heartbeat",
                   [&](httpserver::Request& request, httpserver::ResponseWriter& w) {
                     bearer = request.headers.get("Authorization");
                     w.write(R"({"ok":true,"device":{"device_id":"dev-R1"}})");
                   });
  connector.start();
  // Fixes the time the fake reports, so the stamps in the status can be compared exactly.
  adb_->setNow(1767225600123);
  const Device device = adb_->addDevice("R1");
  device.setPackages(
      {{.name = "com.test.agent", .agent = true, .version = "3.2", .versionCode = "32"}});
  device.setAgent({{"agent_version", "3.2"}});
  // The inner single quotes are for the device's shell: they keep the name with its space as one
  // argument, and they are gone from the name in the status below.
  EXPECT_NE(broadcast("CONFIGURE_AUTH", {"--es", "server_url", "'" + connector.url() + "'", "--es",
                                         "device_token", "tok", "--es", "device_name", "'Касса 1'"})
                .find("data=\"auth_config_saved\""),
            std::string::npos);
  broadcast("SYNC_NOW");
  EXPECT_EQ(bearer, "Bearer tok");
  const std::string status = broadcast("STATUS");
  // The stamps are cut out of a copy so that the members left can be compared as one string, while
  // the full status stays available for failure messages and the token check.
  std::string data = status;
  // The stamps of the last heartbeat and transport exchange are the test clock's, in ms.
  EXPECT_EQ(takeNumber(data, "heartbeat_last_ok_at"), "1767225600123") << status;
  EXPECT_EQ(takeNumber(data, "transport_last_ok_at"), "1767225600123");
  // The device_id comes from the heartbeat reply above, so its presence shows that the Agent read
  // the reply's body and not just its success.
  EXPECT_NE(data.find(R"(data="{"agent_version":"3.2","auth_state":"authorized",)"
                      R"("device_id":"dev-R1","hardware_id":"","heartbeat_online":true,)"
                      R"("last_error":"","name":"Касса 1","package_version":"3.2",)"
                      R"("package_version_code":32,"server_url":")" +
                      connector.url() +
                      R"(","token_set":true,"transport_error":"","transport_online":true}")"),
            std::string::npos)
      << status;
  // The status may say that a token is set but must not show it. The closing quote in the pattern
  // matters, since without it the member name token_set would match.
  EXPECT_EQ(status.find("\"tok\""), std::string::npos);

  // With the Agent disabled the broadcast still completes, but the newline straight after the 0
  // shows that no data came with it.
  device.setPackages({{.name = "com.test.agent", .disabled = true, .agent = true}});
  EXPECT_NE(broadcast("STATUS").find("Broadcast completed: result=0\n"), std::string::npos);
}

TEST_F(FakeAdbTest, TheAgentReachesItsConnectorThroughTheStoreNetwork) {
  std::string reached;
  httpserver::testing::Peer connector;
  connector.handle("/api/device/heartbeat",
                   [&](httpserver::Request& request, httpserver::ResponseWriter& w) {
                     reached = request.headers.get("Authorization");
                     w.write(R"({"ok":true})");
                   });
  connector.start();
  // The address the connector announces, where nothing listens here: the store network sends
  // it to the connector, keeping the path.
  const std::string announced = "http://127.0.0.77:8096";
  // One line maps an announced address to a real one, split by a tab. The stream is a temporary,
  // so the file is written and closed before the next adb command runs.
  std::ofstream(adb_->state() / "network") << announced << "\t" << connector.url() << "\n";
  const Device device = adb_->addDevice("R1");
  device.setPackages({{.name = "com.test.agent", .agent = true, .version = "3.2"}});
  // The address is configured with a trailing slash that the network line lacks, and the heartbeat
  // must still arrive at the same path.
  broadcast("CONFIGURE_AUTH",
            {"--es", "server_url", "'" + announced + "/'", "--es", "device_token", "tok"});
  broadcast("SYNC_NOW");
  EXPECT_EQ(reached, "Bearer tok");
  EXPECT_NE(broadcast("STATUS").find(R"("heartbeat_online":true)"), std::string::npos);
}

TEST_F(FakeAdbTest, ScenariosPlayLinkFaultsAsManyTimesAsAsked) {
  adb_->addDevice("R1");
  // The fields are a count, a command and its effect, split by tabs. The count of 2 must match the
  // loop below: two calls fail, and the third finds the device again.
  adb_->addScenario("2\tget-state\toffline");
  for (int i = 0; i < 2; ++i) {
    const auto lost = adb({"-s", "R1", "get-state"});
    EXPECT_EQ(lost.output, "error: device offline\n");
    EXPECT_EQ(lost.failure, "exit status 1");
  }
  const auto back = adb({"-s", "R1", "get-state"});
  EXPECT_EQ(back.output, "device\n");
  EXPECT_FALSE(back.failure);
}

TEST_F(FakeAdbTest, AHangingCommandHasWrittenItsTextWhenItIsKilled) {
  adb_->addDevice("R1");
  // The doubled backslash puts a literal \n in the scenario, and the fake prints it as a line
  // break.
  adb_->addScenario("1\tinstall\thang\tPerforming Streamed Install\\n");
  // Time stands still until the test advances it, so the 300 ms limit can't run out before the
  // command has reached its hang.
  clock::ManualClock clock;
  // runProgram blocks until the limit passes, so it needs a thread of its own while the test moves
  // the clock.
  auto running = std::async(std::launch::async, [&] {
    return platform::runProgram(adb_->program(), {"-s", "R1", "install", "x.apk"}, clock, 300ms);
  });
  ASSERT_TRUE(testsupport::eventually([&] { return adb_->hanging(); }));
  // Advancing before the runner waits on the clock could spend the 300 ms too early and leave the
  // run without a timeout.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(300ms);
  const auto hung = running.get();
  EXPECT_EQ(hung.output, "Performing Streamed Install\n");
  EXPECT_EQ(hung.failure, std::string(platform::kCommandTimedOut));
}

// Loopback is listed as interface 1 although the test sets only wlan0, which becomes number 2. The
// lone backslash in the output is how ip -o marks a joined line.
TEST_F(FakeAdbTest, TheDeviceListsItsIPv4AddressesAfterLoopback) {
  adb_->addDevice("R1").setAddresses({{"wlan0", "192.168.1.23/24"}});
  EXPECT_EQ(adb({"-s", "R1", "shell", "ip", "-o", "-4", "addr", "show"}).output,
            "1: lo    inet 127.0.0.1/8 scope global lo\\       valid_lft forever preferred_lft "
            "forever\n2: wlan0    inet 192.168.1.23/24 scope global wlan0\\       valid_lft "
            "forever preferred_lft forever\n");
}

TEST_F(FakeAdbTest, InstallsRefuseAnotherSigner) {
  const Device device = adb_->addDevice("R1");
  const fs::path apk = folder_ / "client.apk";
  // The fake takes a text file of key=value lines as an APK, and the signer recorded here is what
  // the second install is held against.
  std::ofstream(apk) << "package=com.test.client\nversion=2.0\nversion-code=20\nsigner=release\n";
  EXPECT_EQ(adb({"-s", "R1", "install", "-r", "-d", apk.string()}).output,
            "Performing Streamed Install\nSuccess\n");
  EXPECT_NE(adb({"-s", "R1", "shell", "dumpsys", "package", "com.test.client"})
                .output.find("versionName=2.0\n"),
            std::string::npos);
  // Same package and a newer version, but signed debug instead of release: neither -r nor -d gets
  // past a changed signer.
  std::ofstream(apk) << "package=com.test.client\nversion=2.1\nsigner=debug\n";
  const auto refused = adb({"-s", "R1", "install", "-r", "-d", apk.string()});
  EXPECT_NE(refused.output.find("INSTALL_FAILED_UPDATE_INCOMPATIBLE"), std::string::npos);
  EXPECT_EQ(refused.failure, "exit status 1");
}

TEST_F(FakeAdbTest, DroidVncFilesAppOpsAndSettingsLiveOnTheDevice) {
  const Device device = adb_->addDevice("R1");
  device.setPackages({{.name = std::string(kDroidVnc), .version = "2.1"}});
  const std::string folder = "/sdcard/Android/data/net.christianbeier.droidvnc_ng/files";
  EXPECT_FALSE(adb({"-s", "R1", "shell", "mkdir", "-p", folder}).failure);
  const fs::path local = folder_ / "defaults.json";
  std::ofstream(local) << "{\"port\": 5900}\n";
  EXPECT_FALSE(adb({"-s", "R1", "push", local.string(), folder + "/defaults.json"}).failure);
  EXPECT_EQ(adb({"-s", "R1", "shell", "cat", folder + "/defaults.json"}).output,
            "{\"port\": 5900}\n");
  device.putFile(folder + "/marker", "x\n");
  // The second path was never created, and rm -f must succeed all the same.
  EXPECT_FALSE(
      adb({"-s", "R1", "shell", "rm", "-f", folder + "/marker", folder + "/none"}).failure);
  const auto gone = adb({"-s", "R1", "shell", "cat", folder + "/marker"});
  EXPECT_EQ(gone.output, "cat: " + folder + "/marker: No such file or directory\n");
  EXPECT_TRUE(gone.failure);

  // Reads go through "cmd appops" and the first write through plain "appops", so the test also
  // shows that both forms share one state.
  const Words get = {"-s",           "R1", "shell", "cmd", "appops", "get", std::string(kDroidVnc),
                     "PROJECT_MEDIA"};
  EXPECT_EQ(adb(get).output, "No operations.\n");
  EXPECT_FALSE(
      adb({"-s", "R1", "shell", "appops", "set", std::string(kDroidVnc), "PROJECT_MEDIA", "allow"})
          .failure);
  EXPECT_EQ(adb(get).output, "PROJECT_MEDIA: allow\n");
  // A package that isn't installed has no UID, so the operation is refused.
  const auto unknown =
      adb({"-s", "R1", "shell", "cmd", "appops", "set", "com.none", "PROJECT_MEDIA", "allow"});
  EXPECT_EQ(unknown.output, "Error: No UID for com.none in user 0\n");
  EXPECT_TRUE(unknown.failure);

  EXPECT_FALSE(adb({"-s", "R1", "shell", "settings", "put", "secure",
                    "enabled_accessibility_services", "a/a.B:c/c.D"})
                   .failure);
  // Read back through Device instead of adb, which shows that the value was stored with its
  // slashes and colon intact.
  EXPECT_EQ(device.setting("secure", "enabled_accessibility_services"), "a/a.B:c/c.D");
}

// Real adb accepts on a forwarded port whether or not anything listens on the device, and closes
// at once when nothing does; only a running VNC server greets.
TEST_F(FakeAdbTest, AForwardGreetsOnlyWhileDroidVncServesThatPort) {
  const Device device = adb_->addDevice("R1");
  device.setPackages({{.name = std::string(kDroidVnc), .version = "2.1"}});
  const int port = testsupport::freeLoopbackPort();
  const std::string local = "tcp:" + std::to_string(port);
  ASSERT_FALSE(adb({"-s", "R1", "forward", local, "tcp:5900"}).failure);
  // Empty rather than no value: the forward accepts the connection although no server is running
  // yet.
  EXPECT_EQ(firstBytes(port), "");

  const std::string service =
      std::string(kDroidVnc) + "/" + std::string(kDroidVnc) + ".MainService";
  const std::string extra = std::string(kDroidVnc) + ".";
  // The access key contains a space, hence the inner quotes for the device's shell.
  const auto serve = [&](const std::string& action, const std::string& devicePort) {
    return adb({"-s", "R1", "shell", "am", "start-foreground-service", "-n", service, "-a",
                extra + action, "--es", extra + "EXTRA_ACCESS_KEY", "'secret pw'", "--ei",
                extra + "EXTRA_PORT", devicePort});
  };
  const auto started = serve("ACTION_START", "5901");
  EXPECT_FALSE(started.failure);
  // The access key must not be echoed in the command's output.
  EXPECT_EQ(started.output.find("secret"), std::string::npos) << started.output;
  EXPECT_EQ(firstBytes(port), "");  // another port than the forwarded one
  // A second start without a stop moves the server from 5901 to 5900, the port the forward leads
  // to.
  serve("ACTION_START", "5900");
  EXPECT_EQ(firstBytes(port), "RFB 003.008\n");
  serve("ACTION_STOP", "");
  EXPECT_EQ(firstBytes(port), "");

  ASSERT_FALSE(adb({"-s", "R1", "forward", "--remove", local}).failure);
  // The listener may take a moment to go away, so this polls. The negation tests for a refused
  // connection, as an empty string still counts as a value.
  EXPECT_TRUE(testsupport::eventually([&] { return !firstBytes(port); }, testsupport::kPatience,
                                      50ms));
  // Nothing is left to remove, so a repeated removal has to fail.
  EXPECT_TRUE(adb({"-s", "R1", "forward", "--remove", local}).failure);
}

// The device is added without any packages, so the service's component can't be found.
TEST_F(FakeAdbTest, DroidVncMissingStartsNoServer) {
  adb_->addDevice("R1");
  const auto refused = adb({"-s", "R1", "shell", "am", "start-foreground-service", "-n",
                            std::string(kDroidVnc) + "/.MainService", "-a",
                            std::string(kDroidVnc) + ".ACTION_START"});
  EXPECT_EQ(refused.output, "Error: Not found; no service started.\n");
  EXPECT_TRUE(refused.failure);
}

}  // namespace
}  // namespace scanlume::fakeadb
