// The store's identity that the central service's bundle brought (the connector's id in the
// bundle, the store's device code) is written once and must stay in config.json through every
// later save, whoever makes it: the central service is not bound to send the bundle again, so a
// save from a copy read before the bundle came would lose it for good. Here the central service
// sends the bundle with one report only, once the desktop manager and its page are up (so every
// program has read config.json without it) and the manager core has begun a settings save from
// a copy read before it; that save ends after the bundle is in, and then a component sync and a
// settings save from the page follow. Each save restarts the three services.

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/files/files.h"
#include "internal/json/json.h"
#include "internal/runtimecfg/config.h"
#include "internal/runtimecfg/store.h"
#include "internal/sync/mutex.h"
#include "internal/text/text.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/support/eventually.h"
#include "tests/system/system_fixture.h"

namespace scanlume::system {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::kPatience;

constexpr const char* kConnectorID = "conn-1";
constexpr const char* kDeviceCode = "4417";

// What a version of config.json lacks of the store's identity; empty when it has it all.
std::string identityMissing(const std::string& text) {
  auto parsed = runtimecfg::parseConfig(text);
  if (!parsed) return "unreadable: " + parsed.error().message;
  const runtimecfg::RuntimeConfig& config = parsed->config;
  std::string missing;
  if (config.bundle.payload.connector_id != kConnectorID) {
    missing += "connector_id \"" + config.bundle.payload.connector_id + "\" ";
  }
  if (config.local_device_code != kDeviceCode) {
    missing += "local_device_code \"" + config.local_device_code + "\"";
  }
  return missing;
}

// Judges every version of config.json that a save puts in place while it runs (each save renames
// a whole new file over the old one) and keeps those that lack the identity.
class ConfigWatch {
 public:
  explicit ConfigWatch(const fs::path& folder)
      : file_(folder / "config.json"), fd_(::inotify_init1(IN_CLOEXEC)) {
    watching_ = fd_ >= 0 &&
                ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0;
    if (watching_) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ConfigWatch() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ConfigWatch(const ConfigWatch&) = delete;
  ConfigWatch& operator=(const ConfigWatch&) = delete;

  [[nodiscard]] bool watching() const { return watching_; }
  std::vector<std::string> losses() {
    sync::Lock lock(mu_);
    return losses_;
  }

 private:
  void run(const std::stop_token& stop) {
    alignas(inotify_event) char events[4096];
    while (!stop.stop_requested()) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      // The timeout only lets the thread see its stop.
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd_, events, sizeof events);
      bool touched = false;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && std::string(event->name) == "config.json") touched = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (!touched) continue;
      const std::string text = files::readFile(file_).value_or("");
      if (std::string missing = identityMissing(text); !missing.empty()) {
        sync::Lock lock(mu_);
        losses_.push_back(missing + "\n" + text);
      }
    }
  }

  fs::path file_;
  int fd_;
  bool watching_ = false;
  sync::Mutex mu_;
  std::vector<std::string> losses_ GUARDED_BY(mu_);
  std::jthread thread_;
};

class StoreIdentity : public SystemFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SystemFixture::SetUp());
    auto started = fakecentral::ManagerApi::start();
    ASSERT_TRUE(started) << started.error().message;
    central_ = std::move(*started);
    central_->components().publish("mk500_app", "MK500 Scanlume", "31.8", "MK500 Scanlume 31.8");

    runtimecfg::BundlePayload payload;
    payload.schema = std::string(runtimecfg::kBundleSchema);
    payload.store_id = 7;
    payload.store_name = "Магазин у дома";
    payload.connection_mode = "ws";
    payload.central_url = central_->url();
    payload.connector_id = kConnectorID;
    payload.installation_id = "inst-1";
    payload.settings = json::Object{{"device_code", json::Value(kDeviceCode)}};
    bundleReply_ = json::write(json::Value::object(
        {{"ok", true}, {"bundle", central_->signer().bundleJSON(payload)}}));

    // A store set up earlier against this central service.
    const runtimecfg::ConfigStore store(dataFolder_);
    auto config = store.load();
    ASSERT_TRUE(config) << config.error().message;
    config->server_url = central_->url();
    config->installation_id = "inst-1";
    config->installation_token = "installation-token";
    config->machine_id = "machine-1";
    ASSERT_TRUE(store.save(*config));
  }

  std::string configText() const {
    return files::readFile(dataFolder_ / "config.json").value_or("");
  }

  // After a save that restarts the three services: the restart has come, the services answer
  // again and the restarted connector has reported and saved what it made of the answer, which
  // had no bundle. Its reports run one after the other, so its second shows the first one done.
  void waitForRestartAndReports(pid_t supervisor, long restartsBefore) {
    ASSERT_TRUE(eventually([&] { return restarts() > restartsBefore; }, kPatience, 50ms));
    ASSERT_TRUE(eventually(
        [&] { return coreIsTheSupervisors(supervisor) && priceCheckAnswers(); }, kPatience, 50ms));
    ASSERT_TRUE(central_->waitForSyncs(central_->syncs().size() + 2));
  }

  std::unique_ptr<fakecentral::ManagerApi> central_;
  std::string bundleReply_;
};

// A settings save sent to the manager core as the desktop manager passes the page's on, its body
// held back until finish(). The core reads the body only once it has loaded config.json, and
// asks for it ("100 Continue") then: from that answer on, the core holds a copy of config.json
// as it stood, and saves from it when the body comes.
class HeldSettingsSave {
 public:
  HeldSettingsSave(std::uint16_t corePort, const std::string& coreToken, const std::string& body)
      : core_(corePort) {
    const httpserver::testing::RawRequest request{
        .method = "POST",
        .target = "/api/config",
        .headers = {"X-Corvel-Manager-Core-Token: " + coreToken,
                    "Content-Type: application/json", "Expect: 100-continue"},
        .body = body};
    std::string bytes = httpserver::testing::requestBytes(request);
    body_ = bytes.substr(bytes.size() - body.size());
    bytes.resize(bytes.size() - body.size());
    core_.setReadLimit(kPatience);
    asked_ = core_.send(bytes) && core_.read().status == 100;
  }

  // Whether the core has loaded config.json and waits for the body.
  [[nodiscard]] bool coreHolds() const { return asked_; }
  httpserver::testing::RawResponse finish() {
    if (!core_.send(body_)) return {};
    return core_.read();
  }

 private:
  httpserver::testing::RawConnection core_;
  std::string body_;
  bool asked_ = false;
};

TEST_F(StoreIdentity, StaysInTheConfigurationThroughAComponentSyncAndASettingsSave) {
  ProgramUnderTest& supervisor = startService();
  // Reported, and answered without a bundle.
  ASSERT_TRUE(central_->waitForSyncs(1));
  ProgramUnderTest& desktop = startManager();
  ASSERT_TRUE(desktop.waitUntilListening(managerPort_));
  ASSERT_NO_FATAL_FAILURE(openPage());
  ASSERT_EQ(pageCall("GET", "/api/config").status, 200);

  // The core's copy is read before the bundle is even offered.
  const std::string coreToken(
      text::trim(files::readFile(dataFolder_ / "manager-core-session.token").value_or("")));
  HeldSettingsSave held(corePort_, coreToken, R"({"device_name":"Касса у окна"})");
  ASSERT_TRUE(held.coreHolds());
  ASSERT_NE(identityMissing(configText()), "") << configText();

  // The next report only; every later one gets a bare {"ok":true} again.
  central_->replyToSync({.body = bundleReply_});
  ASSERT_TRUE(eventually([&] { return identityMissing(configText()).empty(); }, kPatience, 50ms))
      << identityMissing(configText()) << "\n"
      << configText();
  ConfigWatch watch(dataFolder_);
  ASSERT_TRUE(watch.watching());

  // The core's save from its older copy, which restarts the services.
  long before = restarts();
  const auto heldSaved = held.finish();
  ASSERT_EQ(heldSaved.status, 200) << heldSaved.body;
  ASSERT_NO_FATAL_FAILURE(waitForRestartAndReports(supervisor.pid(), before));
  EXPECT_EQ(identityMissing(configText()), "") << configText();
  EXPECT_NE(configText().find("\"device_name\": \"Касса у окна\""), std::string::npos)
      << configText();

  // The component sync hands the program paths to the core, whose save restarts the services.
  before = restarts();
  const auto synced = pageCall("POST", "/api/components/sync", R"({"keys":["mk500_app"]})");
  ASSERT_EQ(synced.status, 200) << synced.body;
  ASSERT_NO_FATAL_FAILURE(waitForRestartAndReports(supervisor.pid(), before));
  EXPECT_EQ(identityMissing(configText()), "") << configText();

  // A settings save from the page, which restarts them again.
  before = restarts();
  const auto saved = pageCall("POST", "/api/config", R"({"device_name":"Касса у входа"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_NO_FATAL_FAILURE(waitForRestartAndReports(supervisor.pid(), before));
  const std::string after = configText();
  EXPECT_EQ(identityMissing(after), "") << after;
  EXPECT_NE(after.find("\"device_name\": \"Касса у входа\""), std::string::npos) << after;

  EXPECT_EQ(watch.losses(), std::vector<std::string>());
}

}  // namespace
}  // namespace scanlume::system
