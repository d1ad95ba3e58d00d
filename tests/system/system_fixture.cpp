/*
 * Runs the built programs against a fake 1C served by the test and looks at them from outside,
 * through loopback ports, the process table and the supervisor's log. SetUp comes first: it starts
 * the fake and saves the settings that carry its address. The start methods then hand their
 * programs the ports and folder held by the fixture, and the probing methods use the same ones.
 * openPage has to run before pageCall, which sends the session found there.
 */
#include "tests/system/system_fixture.h"

#include <signal.h>

#include <algorithm>

#include "cmd/service/test_support.h"
#include "internal/platform/listener_owner.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "manager/program_test_support.h"
#include "testing/fake1c/product_method.h"
#include "testing/fake1c/sample_catalog.h"
#include "testing/support/eventually.h"

namespace scanlume::system {

namespace fs = std::filesystem;

namespace {

std::string loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

// A failed ASSERT returns from here, and GoogleTest then skips the test body but still destroys
// the fixture, so the destructor has to cope with members that were not set.
void SystemFixture::SetUp() {
  auto service = fake1c::Service::start();
  ASSERT_TRUE(service) << service.error().message;
  oneC_ = std::move(*service);
  // Product 1 is the one priceCheckAnswers asks for by its barcode.
  oneC_->setCatalog({fake1c::sampleProduct(1, "89.90")});
  // The product method knows nothing: a price check is answered from the connector's catalog.
  fake1c::serveProducts(*oneC_, std::make_shared<fake1c::ProductMethod>());
  runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_connection_mode = "ws";
  config.ws_base_url = oneC_->url();
  fs::create_directories(dataFolder_);
  ASSERT_TRUE(runtimecfg::ConfigStore(dataFolder_).save(config));
}

// The supervisor goes first and gets SIGTERM, so that it can end its children. SIGCONT precedes it
// because a process that a test has stopped would not act on SIGTERM until continued.
SystemFixture::~SystemFixture() {
  // Every program of the system that still runs, started from here or by one of them.
  if (service_ && !service_->hasEnded()) {
    ::kill(service_->pid(), SIGCONT);
    ::kill(service_->pid(), SIGTERM);
    (void)service_->waitForExit();
  }
  for (pid_t pid : leftover_) ::kill(pid, SIGKILL);
  // Looked up by port, since the fixture holds no pid for a core that one of the programs started
  // itself.
  if (auto core = coreListener()) ::kill(*core, SIGKILL);
}

std::map<std::string, std::string> SystemFixture::environment() const {
  // Each listener moved by its one variable: every program that calls it follows.
  return {
      {"ProgramData", programData_.string()},
      // A login session of its own: the desktop manager's named mutex lives in its runtime folder.
      {"XDG_RUNTIME_DIR", programData_.string()},
      {"SCANLUME_CONNECTOR_LISTEN", loopback(connectorPort_)},
      {"SCANLUME_CONNECTOR_DISCOVERY_PORT", "0"},
      {"SCANLUME_MANAGER_CORE_LISTEN", loopback(corePort_)},
      {"SCANLUME_VNC_RELAY_STATUS_LISTEN", loopback(relayPort_)},
      {"SCANLUME_MANAGER_LISTEN", loopback(managerPort_)},
  };
}

std::unique_ptr<ProgramUnderTest> SystemFixture::startProgram(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& more) const {
  std::map<std::string, std::string> variables = environment();
  // Assigned last, so a name in both maps takes the value from more.
  for (const auto& [name, value] : more) variables[name] = value;
  // The supervisor computes its data folder, the programs find it from ProgramData; from a
  // console, not as a service; the desktop manager without a window.
  return std::make_unique<ProgramUnderTest>(
      argv, testsupport::environmentWith(variables, {"SCANLUME_CONNECTOR_DATA",
                                                     "SCANLUME_SERVICE_CONTROL", "DISPLAY"}));
}

ProgramUnderTest& SystemFixture::startService(const std::map<std::string, std::string>& more) {
  service_ = startProgram({std::string(SCANLUME_PROGRAMS_DIR) + "/scanlume-service"}, more);
  return *service_;
}

ProgramUnderTest& SystemFixture::startManager() {
  manager_ = startProgram({std::string(SCANLUME_PROGRAMS_DIR) + "/scanlume-manager"});
  return *manager_;
}

bool SystemFixture::priceCheckAnswers() {
  httpclient::Request request;
  request.url = "http://" + loopback(connectorPort_) +
                "/api/mk500/check?device_id=MK500-SYSTEM&barcode=" + fake1c::sampleBarcode(1);
  auto response = client_.send(request);
  // The line feed belongs to the match: FOUND=10 would not pass. A failed request gives false,
  // like a wrong answer.
  return response && response->status == 200 &&
         response->body.find("FOUND=1\n") != std::string::npos;
}

std::optional<pid_t> SystemFixture::coreListener() const {
  auto owner = platform::tcpListenerOwner(corePort_);
  // Two cases end here: the lookup failed, or it worked and found no listener.
  if (!owner || !owner->has_value()) return std::nullopt;
  return (*owner)->pid;
}

bool SystemFixture::coreIsTheSupervisors(pid_t supervisor) const {
  const std::optional<pid_t> core = coreListener();
  return core && std::ranges::any_of(service::testing::runningChildrenOf(supervisor),
                                     [&](const auto& child) { return child.pid == *core; });
}

long SystemFixture::restarts() const {
  // Counts log texts equal to this whole sentence, so a change of its wording in the supervisor
  // would make the count zero.
  return std::ranges::count(service::testing::serviceLogTexts(dataFolder_),
                            std::string("runtime child exited; restart in 2 seconds"));
}

void SystemFixture::openPage() {
  const auto page = httpserver::testing::exchange(
      managerPort_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  session_ = manager::sessionOf(page);
  // ASSERT returns from openPage alone; the calling test goes on with the failure recorded.
  ASSERT_EQ(session_.size(), 64u) << page.status;
}

httpserver::testing::RawResponse SystemFixture::pageCall(const std::string& method,
                                                         const std::string& path,
                                                         const std::string& body) const {
  httpserver::testing::RawRequest request{.method = method, .target = path};
  request.headers.push_back("X-Corvel-Manager-Session: " + session_);
  if (!body.empty()) request.headers.push_back("Content-Type: application/json");
  request.body = body;
  httpserver::testing::RawConnection page(managerPort_);
  // A call may wait out a restart of the services.
  page.setReadLimit(testsupport::kPatience);
  // A request that could not be sent gives an empty response instead of failing the test here.
  if (!page.send(httpserver::testing::requestBytes(request))) return {};
  return page.read();
}

int SystemFixture::pageCoreStatus() const { return pageCall("GET", "/api/status").status; }

}  // namespace scanlume::system
