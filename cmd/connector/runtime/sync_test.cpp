/*
 * Runs the sync against a fake central service and checks both what was sent and what is left in
 * the data folder. The fixture's tests save a configuration and devices, queue an answer, run the
 * sync and then compare the stored files with the requests the fake recorded. The plain tests call
 * the report and merge functions directly on values in memory. Time stands still until a test
 * advances the manual clock, so the loop tests wait for a sleeper before they move it. Where a
 * promise holds an answer back, it has to be released before the thread that waits for that answer
 * can be joined.
 */
#include "cmd/connector/runtime/sync.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cmd/connector/runtime/media_peer_test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "internal/runtimecfg/store.h"
#include "internal/version/version.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/support/eventually.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::runtime {
namespace {

namespace fs = std::filesystem;
using terminals::DeviceRecord;

// Now on the fixture's clock: 2024-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1704067200;

// An agent device whose last sighting and online start are the same moment. The "secret-token"
// prefix is what the report test searches for in the sent body.
DeviceRecord agent(std::string id, std::int64_t lastSeen) {
  DeviceRecord record;
  // Has to come before the next line, which moves the id away.
  record.token = "secret-token-" + id;
  record.device_id = std::move(id);
  record.device_type = "cc600";
  record.agent_version = "2.1";
  record.last_seen_at = lastSeen;
  record.online_since_at = lastSeen;
  return record;
}

// The payload the tests sign. Its non-ASCII store name passes through signing, the answer and
// config.json before the bundle test compares it.
runtimecfg::BundlePayload payloadFor(const std::string& centralURL) {
  runtimecfg::BundlePayload payload;
  payload.schema = "scanlume.manager.bundle.v1";
  payload.connection_mode = "pg";
  payload.store_id = 42;
  payload.store_name = "Магазин у дома";
  payload.central_url = centralURL;
  return payload;
}

// A data folder with a registry, bootstrap codes and a sync on a hand-moved clock, reporting to
// the fake central service.
class RuntimeSyncTest : public ::testing::Test {
 protected:
  // Wires the sync to the fixture's own stores by address. The configuration is not saved here, so
  // a test starts without a config.json until it calls save.
  void SetUp() override {
    central_ = std::move(fakecentral::ManagerApi::start().value());
    SyncContext context;
    context.dataDir = dir_.path();
    context.clock = &clock_;
    context.config = &configStore_;
    context.devices = &devices_;
    context.bootstraps = &bootstraps_;
    context.localURLs = [] { return std::vector<std::string>{"http://127.0.0.1:8096"}; };
    context.managerURL = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
    sync_ = std::make_unique<RuntimeSync>(std::move(context));
  }

  // The least a run needs in order to send: a server address and an installation token. The
  // address ends in a slash, so the run has to cope with that when it builds its request address.
  runtimecfg::RuntimeConfig installed() const {
    runtimecfg::RuntimeConfig config = runtimecfg::DefaultConfig();
    config.server_url = central_->url() + "/";
    config.installation_token = "t0ken";
    config.installation_id = "mgr-1";
    config.machine_id = "m-1";
    return config;
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the same holds for
  // putDevices.
  void save(const runtimecfg::RuntimeConfig& config) { ASSERT_TRUE(configStore_.save(config)); }
  runtimecfg::RuntimeConfig stored() { return configStore_.load().value(); }
  // The marker keeps a file that was never written apart from an empty one.
  std::string configBytes() const {
    return files::readFile(dir_.path() / "config.json").value_or("<none>");
  }
  void putDevices(std::vector<DeviceRecord> records) {
    // The lock is held over the whole write and ends with this helper, before a test starts a run
    // that needs the registry.
    auto held = devices_.lock();
    ASSERT_TRUE(terminals::saveDevices(held, std::move(records)));
  }
  std::vector<DeviceRecord> storedDevices() {
    return terminals::loadDevicesLocked(devices_).value();
  }

  // The order of the members matters. The folder and the clock come first because the stores are
  // built from them, and sync_ comes last so that it is destroyed while the stores it points to
  // still exist.
  testsupport::TempDir dir_;
  clock::ManualClock clock_;
  runtimecfg::ConfigStore configStore_{dir_.path(), clock_};
  terminals::DeviceRegistry devices_{dir_.path() / "devices.json", clock_};
  terminals::BootstrapStore bootstraps_{dir_.path() / "bootstraps.json"};
  std::unique_ptr<fakecentral::ManagerApi> central_;
  std::unique_ptr<RuntimeSync> sync_;
};

// The first run has no config.json at all and must not create one. The loop then takes away one of
// the two needed settings at a time, so that each is shown to stop the run on its own.
TEST_F(RuntimeSyncTest, WithoutServerOrTokenNothingIsSentOrWritten) {
  sync_->runtimeSync();
  EXPECT_EQ(configBytes(), "<none>");

  // The plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto change : {+[](runtimecfg::RuntimeConfig& c) { c.server_url.clear(); },
                      +[](runtimecfg::RuntimeConfig& c) { c.installation_token.clear(); }}) {
    runtimecfg::RuntimeConfig config = installed();
    change(config);
    save(config);
    // Read after the save, so the comparison sees only what the run itself does to the file.
    const std::string before = configBytes();
    sync_->runtimeSync();
    EXPECT_EQ(configBytes(), before);
  }
  EXPECT_TRUE(central_->syncs().empty());
}

// Pins who counts as present: an agent seen 120 s ago is reported, and one seen 121 s ago is not.
// The web device is left out although it was seen just now.
TEST_F(RuntimeSyncTest, ReportsIdentityPresentAgentsAndUnsentSource) {
  runtimecfg::RuntimeConfig config = installed();
  config.source_dirty = true;
  config.source_updated_at_ms = 2000;
  config.source_connection_mode = "pg";
  config.pg_host = "db.local";
  config.pg_port = 5432;
  config.pg_password = "pg-secret";
  config.ws_password = "ws-secret";
  save(config);
  // Its sighting lies 30 s ahead of the clock. It still has to be listed, with an age of 0 and not
  // -30.
  DeviceRecord skewed = agent("cc600-future", kNow + 30);
  // Its own sighting is 0, so only the transport times set below can make it present.
  DeviceRecord transport = agent("cc600-transport", 0);
  transport.transport_seen_at = kNow - 10;
  transport.transport_online_since_at = kNow - 100;
  DeviceRecord counter;
  counter.device_id = "till-1";
  counter.device_type = "web";
  counter.last_seen_at = kNow;
  putDevices(
      {agent("cc600-120", kNow - 120), agent("cc600-121", kNow - 121), skewed, transport, counter});

  sync_->runtimeSync();
  ASSERT_EQ(central_->syncs().size(), 1u);
  const fakecentral::Received sent = central_->syncs()[0];
  EXPECT_EQ(sent.authorization, "Bearer t0ken");
  EXPECT_EQ(sent.contentType, "application/json");
  EXPECT_EQ(sent.body.find("secret-token"), std::string::npos);
  const json::Value& report = sent.json;
  EXPECT_EQ(report.find("version")->asString(), kVersion);
  EXPECT_EQ(report.find("installation_id")->asString(), "mgr-1");
  // Only checked for being there, because a run may store a machine id other than the one the test
  // saved.
  EXPECT_FALSE(report.find("machine_id")->asString().empty());
  EXPECT_EQ(json::write(*report.find("local_urls")), R"(["http://127.0.0.1:8096"])");

  std::vector<std::string> ids;
  for (const json::Value& device : report.find("devices")->asArray()) {
    ids.push_back(device.find("device_id")->asString());
    // Matches the 27 fields devicePresence fills, all of them encoded even when empty. A field
    // added to or dropped from the presence changes this number.
    EXPECT_EQ(device.asObject().size(), 27u);
  }
  // The devices that remain keep the order in which they were saved.
  EXPECT_EQ(ids, (std::vector<std::string>{"cc600-120", "cc600-future", "cc600-transport"}));
  const json::Array& devices = report.find("devices")->asArray();
  EXPECT_EQ(devices[0].find("last_seen_age_sec")->toInt64(), 120);
  EXPECT_EQ(devices[1].find("last_seen_age_sec")->toInt64(), 0);
  EXPECT_EQ(devices[2].find("last_seen_at")->toInt64(), kNow - 10);
  // The record's own online start is 0, so the 100 s can only come from the transport's start.
  EXPECT_EQ(devices[2].find("online_duration_sec")->toInt64(), 100);

  const json::Value& source = *report.find("source");
  EXPECT_EQ(source.find("pg_password")->asString(), "pg-secret");
  // The configuration holds this password too, but the mode is "pg", so it must not travel.
  EXPECT_EQ(source.find("ws_password"), nullptr);
  EXPECT_EQ(source.find("_sync_updated_at_ms")->toInt64(), 2000);
  EXPECT_EQ(report.find("source_updated_at_ms")->toInt64(), 2000);
  EXPECT_TRUE(report.find("source_dirty")->asBool());
}

// Both passwords are set, so a key of the wrong group would show. The mode is written with blanks
// and capitals to cover its clean-up as well.
TEST(SourceSnapshot, CarriesOneGroupOfKeysAndOnlyWhileDirty) {
  runtimecfg::RuntimeConfig config;
  config.source_connection_mode = " WS ";
  config.ws_password = "ws-secret";
  config.pg_password = "pg-secret";
  const json::Object source = sourceSnapshot(config);
  EXPECT_EQ(source.find("connection_mode")->asString(), "ws");
  EXPECT_EQ(source.find("ws_password")->asString(), "ws-secret");
  EXPECT_EQ(source.find("pg_password"), nullptr);

  // Three states follow: dirty without a stamp sends no source, dirty with stamp 1 sends it, and
  // clean with the same stamp does not. Neither condition is enough alone.
  config.source_dirty = true;
  EXPECT_EQ(runtimeSyncReport(config, {}, {}).find("source"), nullptr);
  config.source_updated_at_ms = 1;
  EXPECT_NE(runtimeSyncReport(config, {}, {}).find("source"), nullptr);
  config.source_dirty = false;
  EXPECT_EQ(runtimeSyncReport(config, {}, {}).find("source"), nullptr);
}

// One answer carries everything at once, so this also shows that the parts do not get in each
// other's way and that an unknown key does not spoil the answer.
TEST_F(RuntimeSyncTest, AppliesASignedBundleTheAcknowledgementAndTheNames) {
  runtimecfg::RuntimeConfig config = installed();
  config.source_dirty = true;
  config.source_updated_at_ms = 2000;
  save(config);
  DeviceRecord named = agent("cc600-1", kNow);
  // Starts as requested so that the answer's false is seen to clear it; the second device goes the
  // other way, from false to true.
  named.vnc_requested = true;
  putDevices({named, agent("cc600-2", kNow)});
  const json::Value bundle = central_->signer().bundleJSON(payloadFor(central_->url()));
  central_->replyToSync(
      {200,
       json::write(json::Value::object({
           {"ok", true},
           {"bundle", bundle},
           {"source_applied", true},
           {"source_updated_at_ms", 1000},
           {"names", json::Value::object({{"cc600-1", " Вход "}})},
           {"name_updated_at", json::Value::object({{"cc600-1", 7000}})},
           {"vnc_requests", json::Value::object({{"cc600-1", false}, {"cc600-2", true}})},
           {"later_key", "ignored"},
       })),
       ""});

  sync_->runtimeSync();
  const runtimecfg::RuntimeConfig after = stored();
  EXPECT_EQ(after.bundle.payload.store_name, "Магазин у дома");
  // installed() sets no key, so this one was taken over from the bundle that came with the answer.
  EXPECT_EQ(after.pinned_public_key, central_->signer().publicKey());
  EXPECT_EQ(after.last_sync_at, kNow);
  EXPECT_EQ(after.last_sync_error, "");
  EXPECT_FALSE(after.source_dirty);
  // Down from 2000: the answer says the source was applied, so its older stamp is taken.
  EXPECT_EQ(after.source_updated_at_ms, 1000);
  // Saved along with the outcome; the media cache test below relies on this field to tell that
  // another program version wrote the file.
  EXPECT_EQ(after.version, kVersion);

  const auto devices = storedDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "Вход");
  EXPECT_EQ(devices[0].name_updated_at_ms, 7000);
  EXPECT_FALSE(devices[0].vnc_requested);
  EXPECT_TRUE(devices[1].vnc_requested);
}

// Both refusal codes must clear the token, the device's own settings, the bundle and the files
// kept for the installation. The installation id and the server address stay.
TEST_F(RuntimeSyncTest, ARefusalForgetsTheInstallation) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    runtimecfg::RuntimeConfig config = installed();
    // These settings are filled in so that their clearing can be seen; installed() leaves them
    // alone.
    config.local_device_code = "6203";
    config.device_name = "Касса";
    config.setup_profile = "shop";
    config.bundle = central_->signer().bundle(payloadFor(central_->url()));
    save(config);
    putDevices({agent("cc600-1", kNow)});
    fs::create_directories(dir_.path() / "assets");
    for (const char* name : {"devices.json.new", "bootstraps.json", "bootstraps.json.new",
                             "assets.json", "assets-state.json", "assets/logo.png"}) {
      // The content is not valid JSON, so the run has to remove these files without depending on
      // being able to read them.
      ASSERT_TRUE(files::writeFileAtomic(dir_.path() / name, "x", 0600));
    }
    // The blanks around the body must be gone from the stored error.
    central_->replyToSync({status, "  forbidden\n", ""});

    sync_->runtimeSync();
    const runtimecfg::RuntimeConfig after = stored();
    EXPECT_EQ(after.last_sync_error, "HTTP " + std::to_string(status) + ": forbidden");
    EXPECT_EQ(after.installation_token, "");
    EXPECT_EQ(after.local_device_code, "");
    EXPECT_EQ(after.device_name, "");
    EXPECT_EQ(after.setup_profile, "");
    EXPECT_EQ(after.bundle.signature, "");
    EXPECT_EQ(after.bundle.payload.store_name, "");
    EXPECT_EQ(after.installation_id, "mgr-1");
    EXPECT_EQ(after.server_url, central_->url() + "/");
    for (const char* name : {"devices.json", "devices.json.new", "bootstraps.json",
                             "bootstraps.json.new", "assets.json", "assets-state.json", "assets"}) {
      EXPECT_FALSE(fs::exists(dir_.path() / name)) << name;
    }
  }
  // Without a token the next runs send nothing.
  const std::size_t sent = central_->syncs().size();
  sync_->runtimeSync();
  EXPECT_EQ(central_->syncs().size(), sent);
}

TEST_F(RuntimeSyncTest, FailedExchangesLeaveOnlyTheirError) {
  // The letter after the 1999 one-byte characters takes two bytes, so the bound of 2000 falls in
  // its middle.
  const std::string longBody = std::string(1999, 'a') + "ЖЖЖ" + std::string(5000, 'b');
  struct Case {
    std::string name;
    fakecentral::Reply reply;
    std::string error;  // "<unchanged>": config.json keeps its bytes
  } cases[] = {
      {"server error", {500, " boom ", ""}, "HTTP 500: boom"},
      {"long body cut at a character", {502, longBody, ""}, "HTTP 502: " + std::string(1999, 'a')},
      {"not JSON", {200, "<html>", ""}, "<unchanged>"},
      {"wrong kinds", {200, R"({"names":[1]})", ""}, "<unchanged>"},
      {"bundle that does not verify",
       {200,
        R"({"bundle":{"signature":"AAAA","algorithm":"Ed25519","public_key":")" +
            central_->signer().publicKey() + R"("}})",
        ""},
       "bad signature"},
      {"redirect to another host",
       {307, "", "http://localhost:1/api/manager/runtime-sync"},
       "redirect to another host refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtimecfg::RuntimeConfig config = installed();
    // A mark that a failed exchange must not touch; the comparison of the whole configuration
    // below would show a new time.
    config.last_sync_at = 77;
    save(config);
    // Both copies are taken before the run: the bytes for answers that must change nothing, and
    // the decoded settings for those that may change the error.
    const std::string before = configBytes();
    runtimecfg::RuntimeConfig expected = stored();
    central_->replyToSync(c.reply);
    sync_->runtimeSync();
    if (c.error == "<unchanged>") {
      EXPECT_EQ(configBytes(), before);
      continue;
    }
    runtimecfg::RuntimeConfig after = stored();
    // Searched for inside the stored error and not compared with it, so text around the expected
    // words is accepted.
    EXPECT_NE(after.last_sync_error.find(c.error), std::string::npos) << after.last_sync_error;
    // The identity made on the way is kept too; nothing else changes.
    expected.last_sync_error = after.last_sync_error;
    expected.machine_id = after.machine_id;
    expected.hostname = after.hostname;
    // Compares everything the encoding writes, so a setting changed by mistake shows up without
    // being named here.
    EXPECT_EQ(json::write(json::encode(after)), json::write(json::encode(expected)));
  }
}

// The manager core saves a source edit while an exchange is under way (it reads and saves
// config.json through a store of its own, as another program does): the answer decides about
// the copy that was sent, and only a copy newer than the file's replaces it.
TEST_F(RuntimeSyncTest, ASourceSavedDuringAnExchangeStaysUnlessTheCentralCopyIsNewer) {
  // The stamps lie around the two local ones, 1000 for the copy sent and 2000 for the edit. A
  // central copy of 1500 is newer than what was sent but older than the file, so it must lose;
  // 3000 is newer than both and wins.
  auto centralCopy = [&](std::int64_t stamp) {
    runtimecfg::BundlePayload payload = payloadFor(central_->url());
    payload.source = json::Object{
        {"configuration", "retail"}, {"pg_host", "central-db"}, {"_sync_updated_at_ms", stamp}};
    return central_->signer().bundleJSON(payload);
  };
  // In the last case the database ends up empty, because the central copy names none: it replaces
  // the edited settings as a whole and does not keep "shop" from them.
  struct Case {
    std::string name;
    json::Value answer;
    std::string host;  // what config.json holds afterwards
    std::string database;
    std::int64_t stamp;
    bool dirty;
  } cases[] = {
      {"the sent copy acknowledged",
       json::Value::object({{"source_applied", true}, {"source_updated_at_ms", 1000}}), "edited-db",
       "shop", 2000, true},
      {"an older central copy", json::Value::object({{"bundle", centralCopy(1500)}}), "edited-db",
       "shop", 2000, true},
      {"an older central copy and the acknowledgement",
       json::Value::object({{"bundle", centralCopy(1500)},
                            {"source_applied", true},
                            {"source_updated_at_ms", 1000}}),
       "edited-db", "shop", 2000, true},
      {"a newer central copy", json::Value::object({{"bundle", centralCopy(3000)}}), "central-db",
       "", 3000, false},
  };
  // A second store over the same folder, so its edits can reach the sync only through config.json.
  const runtimecfg::ConfigStore managerCore(dir_.path(), clock_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtimecfg::RuntimeConfig config = installed();
    config.source_owner = "scanlume";
    config.source_connection_mode = "pg";
    config.source_configuration = "retail";
    config.pg_host = "sent-db";
    config.source_updated_at_ms = 1000;
    config.source_dirty = true;
    save(config);
    // Keeps the answer back until the test sets it, which gives the edit its place in the middle
    // of the exchange.
    std::promise<void> release;
    central_->replyToSync({200, json::write(c.answer), "", release.get_future().share()});
    // The fake keeps the requests of earlier cases, so the new ones are counted from here.
    const std::size_t sent = central_->syncs().size();

    std::jthread run([this] { sync_->runtimeSync(); });
    // Once the request has arrived, the copy stamped 1000 has been sent. An edit made sooner could
    // become part of the report and miss the case being tested.
    ASSERT_TRUE(central_->waitForSyncs(sent + 1));
    runtimecfg::RuntimeConfig edit = managerCore.load().value();
    // The copy as loaded is the base saveChanges is given beside the edited one, so it must be
    // taken before the first change.
    const runtimecfg::RuntimeConfig loaded = edit;
    edit.pg_host = "edited-db";
    edit.pg_database = "shop";
    edit.source_updated_at_ms = 2000;
    edit.source_dirty = true;
    ASSERT_TRUE(managerCore.saveChanges(loaded, edit));
    // Must come before the join, since the run cannot finish without its answer.
    release.set_value();
    run.join();

    const runtimecfg::RuntimeConfig after = stored();
    EXPECT_EQ(after.last_sync_at, kNow);
    EXPECT_EQ(after.pg_host, c.host);
    EXPECT_EQ(after.pg_database, c.database);
    EXPECT_EQ(after.source_updated_at_ms, c.stamp);
    EXPECT_EQ(after.source_dirty, c.dirty);
    // When the central copy has replaced the edit, nothing unsent is left to look for.
    if (!c.dirty) continue;
    // The edit that stayed unsent goes with the next report.
    sync_->runtimeSync();
    ASSERT_EQ(central_->syncs().size(), sent + 2);
    const json::Value report = central_->syncs().back().json;
    const json::Value* source = report.find("source");
    EXPECT_NE(source, nullptr);
    if (source == nullptr) continue;
    EXPECT_EQ(source->find("pg_host")->asString(), "edited-db");
    EXPECT_EQ(report.find("source_updated_at_ms")->toInt64(), 2000);
  }
}

// Each case starts from a dirty source stamped 2000. The last two show that a stamp of 0 or below
// acknowledges nothing, even when the answer says the source was applied.
TEST(Acknowledgement, TakesTheAnswersTimeWhenAppliedOrNotOlder) {
  struct Case {
    bool applied;
    std::int64_t answered;
    std::int64_t time;
    bool dirty;
  } cases[] = {
      {false, 1000, 2000, true},  {true, 1000, 1000, false}, {false, 2000, 2000, false},
      {false, 3000, 3000, false}, {true, 0, 2000, true},     {true, -5, 2000, true},
  };
  for (const Case& c : cases) {
    runtimecfg::RuntimeConfig config;
    config.source_updated_at_ms = 2000;
    config.source_dirty = true;
    RuntimeSyncResponse response;
    response.source_applied = c.applied;
    response.source_updated_at_ms = c.answered;
    acknowledgeSource(config, response);
    EXPECT_EQ(config.source_updated_at_ms, c.time) << c.applied << " " << c.answered;
    EXPECT_EQ(config.source_dirty, c.dirty) << c.applied << " " << c.answered;
  }
}

// Each case starts from a local name dated 5000, with answers on both sides of that time and one
// exactly on it. A clean name yields even to an answer dated 1, but a blank answer changes
// nothing.
TEST(NameMerge, AnUnsentLocalNameStaysUntilTheAnswerIsAsNew) {
  struct Case {
    std::string name;
    bool dirty;
    std::int64_t answeredAt;  // -1: no time in the answer
    std::string answered;
    std::string kept;
  } cases[] = {
      {"older answer", true, 4000, "Central", "Local"},
      {"same time", true, 5000, "Central", "Central"},
      {"newer answer", true, 6000, "Central", "Central"},
      {"clean local name", false, 1, "Central", "Central"},
      {"no time while dirty", true, -1, "Central", "Local"},
      {"blank answer", false, 9000, "   ", "Local"},
  };
  for (const Case& c : cases) {
    DeviceRecord record;
    record.device_id = "cc600-1";
    record.name = "Local";
    record.name_dirty = c.dirty;
    record.name_updated_at_ms = 5000;
    std::vector<DeviceRecord> records{record};
    RuntimeSyncResponse response;
    response.names["cc600-1"] = c.answered;
    // Differs from the device's id only in case and must not be taken for it.
    response.names["CC600-1"] = "other case";
    // With -1 the id stays out of the map, which is different from an answered time of 0 although
    // the merge treats both alike.
    if (c.answeredAt >= 0) response.name_updated_at["cc600-1"] = c.answeredAt;
    mergeDeviceUpdates(records, response);
    EXPECT_EQ(records[0].name, c.kept) << c.name;
    // The mark survives only where it was set and the local name stayed; taking the answer's name
    // clears it.
    EXPECT_EQ(records[0].name_dirty, c.dirty && c.kept == "Local") << c.name;
  }
}

// The steps add up to 3 s, 5 s and 10 s from the start. The first run has its own delay, and the
// later ones come at ticks 5 s apart counted from the loop's start, not from the end of a run.
TEST_F(RuntimeSyncTest, TheLoopRunsAfterThreeSecondsThenAtEveryTick) {
  save(installed());
  std::jthread loop([this](std::stop_token stop) { sync_->runtimeSyncLoop(stop); });
  // Waits for the loop to be asleep before it moves the clock. Moved too early, the time would
  // pass before the loop begins its sleep, and that sleep would then end later than the test
  // expects.
  auto syncsAfter = [&](clock::Duration step) {
    ASSERT_TRUE(clock_.waitForSleepers(1));
    clock_.advance(step);
  };
  syncsAfter(std::chrono::milliseconds(2999));
  // The loop is asleep again at 2999 ms, so the count of 0 below is not just a run that has yet to
  // start.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_EQ(central_->syncs().size(), 0u);
  syncsAfter(std::chrono::milliseconds(1));
  ASSERT_TRUE(central_->waitForSyncs(1));
  // The ticker started with the loop: the second run follows the first after 2 s.
  syncsAfter(std::chrono::seconds(2));
  ASSERT_TRUE(central_->waitForSyncs(2));
  syncsAfter(std::chrono::seconds(5));
  ASSERT_TRUE(central_->waitForSyncs(3));
  // Asleep again after the third run, so no further request is about to arrive when the count is
  // read.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_EQ(central_->syncs().size(), 3u);
}

// Every good exchange brings the media cache in line with the settings. Pictures it already
// holds are fetched again, unconditionally, only after an exchange that brought a bundle of
// another signature, or the first one after another program version saved config.json.
TEST_F(RuntimeSyncTest, ExchangesSyncTheMediaCacheAndForceItOnANewBundleOrVersion) {
  // Serves the picture and records the requests for it, so a step can tell a new fetch from the
  // use of the cached file.
  testing::MediaPeer media;
  media.set("/media/logo.png", {.body = "logo", .etag = "\"l1\""});
  runtimecfg::BundlePayload payload = payloadFor(central_->url());
  payload.settings =
      json::parse(R"({"logo_url": ")" + media.url() + R"(/media/logo.png"})").value().asObject();
  const json::Value bundle = central_->signer().bundleJSON(payload);
  // The second bundle differs in the store name alone. Its signature changes while the picture's
  // address stays, so a new fetch can only come from the changed signature.
  payload.store_name = "Магазин у вокзала";
  const json::Value renamed = central_->signer().bundleJSON(payload);
  save(installed());

  // A "|" in logoFetches stands for one request with neither of the two headers, meaning an
  // unconditional fetch; an empty list means no request at all.
  struct Step {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> logoFetches;  // "If-None-Match|If-Modified-Since" of each
  };
  auto answer = [&](const json::Value& withBundle) {
    central_->replyToSync(
        {200, json::write(json::Value::object({{"ok", true}, {"bundle", withBundle}})), ""});
  };
  // The steps build on each other: each starts with the configuration and the cache the one before
  // left behind, so changing their order changes the expected fetches.
  const std::vector<Step> steps = {
      {"first bundle", [&] { answer(bundle); }, {"|"}},
      {"same bundle", [&] { answer(bundle); }, {}},
      {"no bundle", [] {}, {}},
      {"saved by another version",
       [&] {
         answer(bundle);
         // Edits the saved text directly, because a save through the store could write the current
         // version back. The search string must match the file's spacing exactly, which the
         // assertion checks before the replacement.
         std::string bytes = configBytes();
         const std::string ours = std::string("\"version\": \"") + std::string(kVersion) + "\"";
         ASSERT_NE(bytes.find(ours), std::string::npos) << bytes;
         bytes.replace(bytes.find(ours), ours.size(), "\"version\": \"1.13.0\"");
         ASSERT_TRUE(files::writeFileThroughNew(dir_.path() / "config.json", bytes, 0600));
       },
       {"|"}},
      {"then again our version", [&] { answer(bundle); }, {}},
      {"another bundle", [&] { answer(renamed); }, {"|"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Drops the requests of the step before, so the list below belongs to this step alone.
    media.clearRequests();
    step.before();
    sync_->runtimeSync();
    EXPECT_EQ(stored().last_sync_error, "");
    EXPECT_EQ(media.requests("/media/logo.png"), step.logoFetches);
    // Checked after steps without a fetch too: the picture must still be in the cache.
    EXPECT_EQ(files::readFile(dir_.path() / "assets" / "logo.png").value_or(""), "logo");
  }
}

// A request asks the loop for a run and waits for its exchange only: the commands, media and
// names of the answer follow in the loop.
TEST_F(RuntimeSyncTest, ARequestedRunComesAtOnceAndIsWaitedForUntilItsExchange) {
  save(installed());
  putDevices({agent("cc600-1", kNow)});
  central_->replyToSync(
      {200,
       json::write(json::Value::object(
           {{"commands",
             json::Value::array({json::Value::object({{"id", 7}, {"command", "not_a_command"}})})},
            {"names", json::Value::object({{"cc600-1", "Вход"}})}})),
       ""});
  // The command's result report is held, and the names wait behind it.
  std::promise<void> release;
  central_->replyToResult({.hold = release.get_future().share()});
  std::jthread loop([this](std::stop_token stop) { sync_->runtimeSyncLoop(stop); });

  // The clock is not moved before this call, so the run cannot come from the loop's own timing.
  sync_->runtimeSyncNow();
  // At once, not after the loop's first 3 s, and with the exchange's outcome saved.
  EXPECT_EQ(central_->syncs().size(), 1u);
  EXPECT_EQ(stored().last_sync_at, kNow);
  // Still empty: the name is applied after the command, whose result has not been accepted yet.
  EXPECT_EQ(storedDevices()[0].name, "");
  ASSERT_TRUE(central_->waitForResults(1));
  release.set_value();
  // The loop carries on in its own thread after the release, so the name can appear a little
  // later.
  EXPECT_TRUE(testsupport::eventually([&] { return storedDevices()[0].name == "Вход"; }));
}

// Holds the loop's own run in its exchange, so the request made meanwhile can end only by its time
// limit of 15 s.
TEST_F(RuntimeSyncTest, ARequestWaitsOneExchangesTimeAtMost) {
  save(installed());
  std::promise<void> release;
  central_->replyToSync({.hold = release.get_future().share()});
  std::jthread loop([this](std::stop_token stop) { sync_->runtimeSyncLoop(stop); });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(std::chrono::seconds(3));
  // The loop's first run is under way, held by the central service.
  ASSERT_TRUE(central_->waitForSyncs(1));

  // Made from another thread, because the call blocks and this one has to move the clock.
  auto request = std::async(std::launch::async, [this] { sync_->runtimeSyncNow(); });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  // One millisecond short of the limit. The request must still be asleep here, and the last
  // millisecond below must be what ends it.
  clock_.advance(std::chrono::seconds(15) - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock_.waitForSleepers(1));  // still waiting
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(request.wait_for(testsupport::kPatience), std::future_status::ready);
  // The request that gave up did not start an exchange of its own beside the one under way.
  EXPECT_EQ(central_->syncs().size(), 1u);
  // Lets the loop's run finish; the thread is joined at the end of the scope and could not end
  // while its answer is held.
  release.set_value();
}

}  // namespace
}  // namespace scanlume::runtime
