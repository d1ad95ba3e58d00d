// The CC600 Agent's routes end to end: beacons and heartbeats of terminals, and the loopback
// routes the manager programs administer them with.

#include <gtest/gtest.h>

#include "cmd/connector/terminals/heartbeat.h"
#include "cmd/connector/terminals/lan_discovery.h"
#include "cmd/connector/terminals/lan_test_support.h"
#include "cmd/connector/terminals/routes.h"
#include "cmd/connector/terminals/test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/clock/unix_time.h"
#include "internal/files/files.h"
#include "internal/httpserver/raw_client_test_support.h"
#include "internal/httpserver/server.h"
#include "internal/text/text.h"
#include "testing/cc600agent/agent.h"
#include "testing/cc600agent/udp.h"
#include "testing/support/eventually.h"

namespace scanlume::terminals {
namespace {

using cc600agent::AgentKey;
using cc600agent::Cc600Agent;
using std::chrono::seconds;
using testing::Answer;

// Thirty bytes long, within the 24 to 512 that arming accepts.
const std::string kToken = "claimed-token-0123456789abcdef";

// The terminal routes over a data folder of their own, on a port that start() opens, with a
// clock the test moves.
class AgentRoutesTest : public ::testing::Test {
 protected:
  // Both agents are built once and shared by all tests of the suite, so a test that needs another
  // id or version changes a copy, as a change to agent_ itself would carry over. agent_ has to
  // exist first because the impostor takes its identity.
  static void SetUpTestSuite() {
    agent_ = std::make_unique<Cc600Agent>();
    impostor_ = std::make_unique<Cc600Agent>(agent_->identity);
  }
  static void TearDownTestSuite() {
    agent_.reset();
    impostor_.reset();
  }

  // Every test begins with a config that has a store but no settings; a test may rewrite it while
  // the server is running.
  void SetUp() override { writeConfig(json::Object{}); }

  // Port 0 lets the system choose a free port, which address() reports afterwards. An ASSERT in
  // here ends only start(), not the test that called it.
  void start(std::string address = "127.0.0.1:0", RebindOptions rebind = {}) {
    TerminalContext context;
    context.dataDir = data_.path();
    context.config = &configStore_;
    context.devices = &registry_;
    context.pending = &pending_;
    context.bootstraps = &bootstraps_;
    context.rebind = rebind;
    // Stands in for the real sync and only counts its calls, so a test can tell how often a route
    // asked for one.
    context.runtimeSync = [this] { ++syncRuns_; };
    registerTerminalRoutes(router_, std::move(context));
    auto server = httpserver::Server::listen({.address = std::move(address)}, router_.handler());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    server_->start();
  }

  // The settings sit three levels down, under bundle, payload and settings. The store id and name
  // beside them are what the heartbeat answer returns as "store".
  void writeConfig(json::Object settings) {
    json::Value config = json::Value::object(
        {{"bundle",
          json::Value::object({{"payload", json::Value::object({{"store_id", 7},
                                                                {"store_name", "Магазин"},
                                                                {"settings", settings}})}})}});
    ASSERT_TRUE(files::writeFileAtomic(data_.path() / "config.json", json::write(config), 0600));
  }

  std::string address() const {
    // A server on 0.0.0.0 is reached on loopback.
    std::string where = server_->address();
    if (where.starts_with("0.0.0.0:")) where.replace(0, 7, "127.0.0.1");
    return where;
  }
  Answer call(std::string method, std::string_view path, std::string body = {},
              std::string_view token = {}) {
    return testing::callRoute(client_, address(), std::move(method), path, std::move(body), token);
  }
  Answer post(std::string_view path, const json::Value& body, std::string_view token = {}) {
    return call("POST", path, json::write(body), token);
  }
  Answer beacon(const json::Value& body) { return post("/api/device/transport", body); }
  // Starts from a claim that matches what the agent's beacon over loopback leaves in the pending
  // list; `changes` then overrides single fields, so each refusal can be traced to one value.
  Answer claim(json::Object changes = {}) {
    json::Object body{{"device_id", agent_->identity.device_id},
                      {"hardware_id", agent_->identity.hardware_id},
                      {"boot_id", agent_->identity.boot_id},
                      {"ip", "127.0.0.1"},
                      {"token", kToken},
                      {"activation_code", "048151"}};
    for (const json::Member& m : changes) body.set(m.key, m.value);
    return post("/api/local/device/claim-pending", json::Value(std::move(body)));
  }

  // Reads clock_ through the registry. Announcements signed with it therefore carry the same time
  // the routes see, also after a test has moved the clock.
  std::int64_t now() const { return registry_.nowUnix(); }
  // Arms an envelope of kToken for the agent.
  Answer armForAgent() {
    // Succeeds only after a proven beacon no more than 60 seconds old, since that beacon gives the
    // record the key to seal for.
    return post(
        "/api/local/device/arm-provisioning",
        json::Value::object({{"device_id", agent_->identity.device_id}, {"token", kToken}}));
  }

  void addRecord(DeviceRecord record) { testing::addRecord(registry_, std::move(record)); }
  DeviceRecord onlyRecord() { return testing::onlyRecord(registry_); }
  // A registered agent that beat 10 seconds ago.
  DeviceRecord agentRecord(std::int64_t versionCode = 3100) {
    // No observed key is set, so arming is refused until a proven beacon has been handled. Tests
    // of delivery through beacons pass 2900, which is below the 3100 needed for rebind datagrams.
    DeviceRecord record;
    record.token = kToken;
    record.device_id = agent_->identity.device_id;
    record.hardware_id = agent_->identity.hardware_id;
    record.agent_version = "3.1.0";
    record.agent_version_code = versionCode;
    record.agent_seen_at = now() - 10;
    return record;
  }

  static std::unique_ptr<Cc600Agent> agent_;
  static std::unique_ptr<Cc600Agent> impostor_;  // same identity, another key
  // Members are built in this order and destroyed in reverse. The folder and the clock must
  // precede the stores that use them, and server_ must follow router_ and the stores so that it is
  // gone before they are.
  testing::TempDir data_;
  clock::ManualClock clock_;
  DeviceRegistry registry_{data_.path() / "devices.json", clock_};
  runtimecfg::ConfigStore configStore_{data_.path(), clock_};
  PendingDevices pending_{data_.path() / "pending-devices.json"};
  BootstrapStore bootstraps_{data_.path() / "bootstraps.json"};
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  httpclient::Client client_;
  std::atomic<int> syncRuns_ = 0;
};
std::unique_ptr<Cc600Agent> AgentRoutesTest::agent_;
std::unique_ptr<Cc600Agent> AgentRoutesTest::impostor_;

TEST_F(AgentRoutesTest, BeaconsOfUnregisteredAgentsBecomePendingDevices) {
  start();
  EXPECT_EQ(call("GET", "/api/device/transport").status, 405);
  EXPECT_EQ(call("POST", "/api/device/transport", "{nope").text("detail"), "bad_json");
  EXPECT_EQ(call("POST", "/api/device/transport", "[1]").text("detail"), "bad_json");
  // Whole, this body would be valid JSON. Cut at 32768 bytes it is nothing but spaces, so the
  // parse error proves the limit.
  EXPECT_EQ(call("POST", "/api/device/transport", std::string(40000, ' ') + "{}").text("detail"),
            "bad_json");  // cut at 32 KiB
  EXPECT_EQ(beacon(json::Value::object({{"device_id", " "}})).text("detail"),
            "device_identity_required");
  // Takes the same identity but a key of its own. 2799 lies just below 2800, the version other
  // tests here see listed as pending, and the 404 shows that such an agent is not invited to wait
  // for activation.
  Cc600Agent old(agent_->identity, std::make_shared<AgentKey>());
  old.identity.agent_version_code = 2799;
  const Answer ineligible = beacon(old.unsignedAnnouncement());
  EXPECT_EQ(ineligible.status, 404);
  EXPECT_EQ(json::write(ineligible.body), R"({"detail":"device_not_registered","ok":false})");

  // One beacon only lists the agent: 202 with confirmed false. A second one confirms it, here 44
  // seconds later, and has to be signed anew because the clock has moved.
  const Answer first = beacon(agent_->announcement(now()));
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(json::write(first.body),
            R"({"confirmed":false,"detail":"manager_activation_required",)"
            R"("device_id":"cc600-agent-7f3a01","ok":true,"pending":true,"registered":false})");
  clock_.advance(seconds(44));
  EXPECT_EQ(beacon(agent_->announcement(now())).member("confirmed"), json::Value(true));
}

TEST_F(AgentRoutesTest, AnArmedEnvelopeGoesOnlyToItsKeyUntilAcknowledgedOrExpired) {
  start();
  addRecord(agentRecord(2900));
  // This proof gives the record its observed key; without it the arming below would be refused.
  const Answer proven = beacon(agent_->announcement(now()));
  ASSERT_EQ(proven.status, 200);
  EXPECT_EQ(proven.member("provisioning_proof"), json::Value(true));
  EXPECT_EQ(onlyRecord().provisioning_observed_fingerprint, agent_->key().fingerprint());

  // The administrator re-arms with a new token for the key the agent proved.
  const std::string newToken = "rearmed-token-abcdefghijklmnop";
  // The last part of the device id, in either case, is enough to find the record. A well-formed
  // fingerprint of another key is refused before anything is armed.
  EXPECT_EQ(post("/api/local/device/arm-provisioning",
                 json::Value::object({{"device_id", "7F3A01"},
                                      {"token", newToken},
                                      {"fingerprint", std::string(64, 'a')}}))
                .text("detail"),
            "provisioning_fingerprint_mismatch");
  // An upper-case fingerprint matches too, so the comparison ignores case, and the answer gives it
  // in the agent's own form.
  const Answer armed =
      post("/api/local/device/arm-provisioning",
           json::Value::object({{"device_id", "7F3A01"},
                                {"token", newToken},
                                {"fingerprint", text::toUpper(agent_->key().fingerprint())}}));
  ASSERT_EQ(armed.status, 200) << json::write(armed.body);
  EXPECT_EQ(armed.text("fingerprint"), agent_->key().fingerprint());
  EXPECT_EQ(armed.member("expires_in"), json::Value(120));
  const std::string envelopeID = armed.text("envelope_id");
  // The record switches to the new token at arming, before the agent has received it.
  EXPECT_EQ(onlyRecord().token, newToken);

  // No proof, or another key's proof: no envelope, and the armed one stays.
  const Answer bare = beacon(agent_->unsignedAnnouncement());
  EXPECT_EQ(bare.member("provisioning_proof"), json::Value(false));
  EXPECT_EQ(bare.body.find("provisioning"), nullptr);
  // The impostor even names the right envelope id. An acknowledgement counts only with a proof by
  // the expected key, otherwise anyone who knew the id could clear the envelope.
  const Answer impostor = beacon(impostor_->announcement(now(), envelopeID));
  EXPECT_EQ(impostor.member("provisioning_proof"), json::Value(false));
  EXPECT_EQ(impostor.member("provisioning_acknowledged"), json::Value(false));
  EXPECT_EQ(impostor.body.find("provisioning"), nullptr);
  EXPECT_EQ(onlyRecord().provisioning_observed_fingerprint, agent_->key().fingerprint());
  EXPECT_EQ(onlyRecord().provisioning_envelope_id, envelopeID);

  // Armed at t, the envelope expires at t + 120, and that second still counts as valid. The next
  // test takes 121 and finds it expired.
  clock_.advance(seconds(120));  // delivered in its last second
  const Answer delivered = beacon(agent_->announcement(now()));
  ASSERT_NE(delivered.body.find("provisioning"), nullptr) << json::write(delivered.body);
  // Opening the envelope with the agent's private key shows that it was sealed for the key proved
  // earlier, not merely that some envelope came back.
  auto payload = agent_->key().openEnvelope(delivered.member("provisioning"));
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->find("token")->asString(), newToken);

  // The id is accepted with spaces around it. Acknowledging clears the envelope fields in the
  // record but keeps the fingerprint, so the key stays on file.
  const Answer acknowledged = beacon(agent_->announcement(now(), " " + envelopeID + " "));
  EXPECT_EQ(acknowledged.member("provisioning_acknowledged"), json::Value(true));
  EXPECT_EQ(acknowledged.body.find("provisioning"), nullptr);
  const DeviceRecord record = onlyRecord();
  EXPECT_TRUE(record.provisioning_envelope_id.empty());
  EXPECT_EQ(record.provisioning_expires_at, 0);
  EXPECT_EQ(record.provisioning_trusted_fingerprint, agent_->key().fingerprint());
}

TEST_F(AgentRoutesTest, AnExpiredEnvelopeIsClearedAtTheNextBeacon) {
  start();
  addRecord(agentRecord(2900));
  beacon(agent_->announcement(now()));
  ASSERT_EQ(armForAgent().status, 200);
  clock_.advance(seconds(121));
  const Answer late = beacon(agent_->announcement(now()));
  EXPECT_EQ(late.body.find("provisioning"), nullptr);
  // The envelope is removed from the stored record as well, not only left out of the reply.
  EXPECT_TRUE(onlyRecord().provisioning_envelope_id.empty());
}

// Beacons and an envelope armed while the clock ran a year ahead leave times ahead of it once it
// is put right: the envelope has expired, the proof is not fresh, the transport is not online,
// and the next beacon starts a new streak.
TEST_F(AgentRoutesTest, TimesStoredUnderAClockThatRanAheadCountAsPastOnceItIsPutRight) {
  start();
  addRecord(agentRecord(2900));
  const clock::SystemTime real = clock_.now();
  // From here the beacon time, the proof time and the envelope expiry are all stored about 365
  // days ahead of `real`.
  clock_.setNow(real + std::chrono::hours(24 * 365));
  beacon(agent_->announcement(now()));
  ASSERT_EQ(armForAgent().status, 200);
  // The expiry now lies a year and 120 seconds ahead. A plain "expiry before now" test would keep
  // the envelope alive, so the code also treats one dated further ahead than its lifetime as
  // ended.
  clock_.setNow(real);

  EXPECT_EQ(call("GET", "/api/local/device/provisioning-info?device_id=7f3a01").member("ready"),
            json::Value(false));
  const Answer list = call("GET", "/api/local/devices");
  ASSERT_EQ(list.member("devices").asArray().size(), 1u);
  const json::Value& listed = list.member("devices").asArray().front();
  EXPECT_EQ(*listed.find("transport_online"), json::Value(false));
  // The heartbeat time was set by agentRecord() before the clock was moved, so it is a true 10
  // seconds old and still counts as online.
  EXPECT_EQ(*listed.find("heartbeat_online"), json::Value(true));

  const Answer next = beacon(agent_->announcement(now()));
  EXPECT_EQ(next.body.find("provisioning"), nullptr);
  const DeviceRecord record = onlyRecord();
  EXPECT_TRUE(record.provisioning_envelope_id.empty());
  // The start of the streak is reset to now instead of keeping the time from the year ahead, which
  // would lie after the beacon itself.
  EXPECT_EQ(record.transport_online_since_at, now());
  EXPECT_EQ(record.transport_seen_at, now());
}

// A claim made while the clock ran a year ahead: its activation code would otherwise stay good
// for the year once the clock is put right.
TEST_F(AgentRoutesTest, AnActivationCodeIssuedUnderAClockThatRanAheadExpires) {
  start();
  clock_.setNow(clock_.now() + std::chrono::hours(24 * 365));
  beacon(agent_->announcement(now()));
  clock_.advance(seconds(5));
  // The second beacon confirms the entry; without it the claim would not find a confirmed device.
  beacon(agent_->announcement(now()));
  ASSERT_EQ(claim().status, 200);
  // A claim makes its code good for 300 seconds, so the stored deadline is now almost a year away.
  // The code has to be refused because its deadline is too far ahead, not because it has passed.
  clock_.setNow(clock_.now() - std::chrono::hours(24 * 365));
  const Answer refused =
      post("/api/device/auth",
           json::Value::object({{"code", "048151"}, {"device_id", agent_->identity.device_id}}));
  EXPECT_EQ(refused.status, 403) << json::write(refused.body);
}

TEST_F(AgentRoutesTest, ABeaconMatchedByHardwareIdFillsOnlyABlankDeviceId) {
  start();
  DeviceRecord record = agentRecord();
  // With the device id blank, the hardware id is the only thing left to match the beacon to this
  // record.
  record.device_id.clear();
  record.hardware_id = "hw-7f3a01";
  record.vnc_requested = true;
  addRecord(record);
  // An unsigned announcement is enough to update the transport fields; a proof matters only for
  // provisioning.
  const Answer reply = beacon(agent_->unsignedAnnouncement());
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.text("device_id"), agent_->identity.device_id);
  const DeviceRecord updated = onlyRecord();
  EXPECT_EQ(updated.transport_seen_at, now());
  // A beacon alone does not authorize the agent. It also leaves last_seen_at at zero, as that
  // field belongs to heartbeats.
  EXPECT_EQ(updated.agent_auth_state, "waiting_for_manager");
  EXPECT_TRUE(updated.vnc_requested);  // beacons leave the remote screen alone
  EXPECT_EQ(updated.last_seen_at, 0);

  // The hardware id still matches, so this beacon reaches the same record, but the device id is no
  // longer blank and must not be replaced.
  Cc600Agent renamed = *agent_;
  renamed.identity.device_id = "cc600-agent-renamed";
  beacon(renamed.unsignedAnnouncement());
  EXPECT_EQ(onlyRecord().device_id, agent_->identity.device_id);
}

// A beat with an agent version is the Agent's, one without is the Client's. The cases below rely
// on that by leaving the first argument empty.
ClientHeartbeat beatOf(std::string agentVersion, std::string bootID, std::string appVersion,
                       bool clientReady) {
  ClientHeartbeat beat;
  beat.agent_version = std::move(agentVersion);
  beat.boot_id = std::move(bootID);
  beat.app_version = std::move(appVersion);
  beat.client_ready = clientReady;
  return beat;
}

TEST(ApplyHeartbeat, AgentAndClientBeatsUpdateTheirOwnFields) {
  // Three flags are enough for each case because the loop derives the Agent's expected fields from
  // clientSeen: a beat updates either the Agent's fields or the Client's.
  struct Case {
    const char* what;
    ClientHeartbeat beat;
    bool vncRequested;
    bool clientSeen;
    bool bootstrapped;
  };
  // Only an Agent beat with a new boot id drops the remote screen request; a Client beat naming
  // "b-2" leaves it alone. A Client beat marks the bootstrap when it is ready or names a version,
  // and a version of one space counts as none.
  const Case cases[] = {
      {"Agent beat, same boot", beatOf("3.1", "b-1", "", false), true, false, false},
      {"Agent beat, new boot", beatOf("3.1", " b-2 ", "", false), false, false, false},
      {"Client beat, not ready", beatOf("", "b-2", " ", false), true, true, false},
      {"Client beat, ready", beatOf("", "", "", true), true, true, true},
      {"Client beat with a version", beatOf("", "", "2.0", false), true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each case, so no case sees what an earlier beat left behind. The unset
    // times are zero, and a field still at zero afterwards was not touched.
    DeviceRecord record;
    record.agent_boot_id = "b-1";
    record.vnc_requested = true;
    record.agent_code_set = true;
    applyHeartbeat(record, 1000, c.beat);
    EXPECT_EQ(record.vnc_requested, c.vncRequested);
    EXPECT_EQ(record.client_seen_at, c.clientSeen ? 1000 : 0);
    EXPECT_EQ(record.client_bootstrap_at, c.bootstrapped ? 1000 : 0);
    EXPECT_EQ(record.last_seen_at, 1000);
    EXPECT_EQ(record.agent_seen_at, c.clientSeen ? 0 : 1000);
    EXPECT_EQ(record.agent_auth_state, c.clientSeen ? "" : "authorized");
    // The Agent's own beat clears agent_code_set, while a Client beat leaves it as it was.
    EXPECT_EQ(record.agent_code_set, c.clientSeen);
  }
}

TEST_F(AgentRoutesTest, HeartbeatAnswersWithPasswordUpdateAndStore) {
  start();
  addRecord(agentRecord());
  // Token and body are both bad here; the 401 shows that the token is judged first. With a valid
  // token the same body gives bad_json.
  const Answer unknown = call("POST", "/api/device/heartbeat", "{not json", "no-such-token");
  EXPECT_EQ(unknown.status, 401);  // before the body is read
  EXPECT_EQ(call("POST", "/api/device/heartbeat", "{not json", kToken).text("detail"), "bad_json");

  // Carries an app version and no agent version, so it is a Client beat and sets
  // client_bootstrap_at to the current second.
  const Answer beat =
      post("/api/device/heartbeat",
           json::Value::object({{"name", "Касса"}, {"app_version", "1.0"}}), kToken);
  ASSERT_EQ(beat.status, 200);
  EXPECT_EQ(beat.text("cc600_vnc_password"), "5807");
  EXPECT_EQ(beat.text("name"), "Касса");
  EXPECT_EQ(json::write(beat.member("store")), R"({"id":7,"name":"Магазин"})");
  // With no update settings in the config, the field is left out entirely instead of being sent
  // empty.
  EXPECT_EQ(beat.body.find("cc600_update_apk_url"), nullptr);
  EXPECT_EQ(beat.member("device").find("client_bootstrap_at")->numberText(), std::to_string(now()));

  // The password is a JSON number here and comes back as the text "1234". The configured update
  // address is not passed on: terminals get the connector's own download path.
  writeConfig(json::Object{{"vnc_password", 1234},
                           {"cc600_update_enabled", true},
                           {"cc600_update_version", "2.0"},
                           {"cc600_update_apk_url", "https://central.example/app.apk"}});
  httpserver::Request request("POST", "/api/device/heartbeat", "{}");
  request.remoteAddress = "192.168.1.10:40000";
  request.headers.set("Authorization", "Bearer " + kToken);
  testing::RecordingWriter w;
  router_.serve(request, w);  // no Host header
  auto reply = json::parse(w.body);
  ASSERT_TRUE(reply) << w.body;
  EXPECT_EQ(reply->find("cc600_vnc_password")->asString(), "1234");
  EXPECT_EQ(reply->find("cc600_update_apk_url")->asString(),
            "http://0.0.0.0:8096/api/cc600/update-file/Scanlume.apk");
  // The stored address comes from the connection and is kept without its port.
  EXPECT_EQ(onlyRecord().ip, "192.168.1.10");
}

TEST_F(AgentRoutesTest, ClaimChecksItsPayloadAndTheListedIdentity) {
  start();
  beacon(agent_->announcement(now()));
  // After one beacon the device is listed but not confirmed, so even a correct claim is refused.
  // The beacon that follows confirms it.
  EXPECT_EQ(claim().text("detail"), "pending_device_not_found_or_not_confirmed");
  beacon(agent_->announcement(now()));

  struct Case {
    const char* what;
    json::Object changes;
    int status;
    std::string detail;
  };
  // A malformed claim gives 400. A well-formed one that disagrees with the listed boot id, address
  // or hardware id gives 409. The 23-byte token is one byte short of the minimum.
  const Case cases[] = {
      {"five digits", {{"activation_code", "04815"}}, 400, "invalid_claim_payload"},
      {"a letter", {{"activation_code", "04815a"}}, 400, "invalid_activation_code"},
      {"short token", {{"token", std::string(23, 't')}}, 400, "invalid_claim_payload"},
      {"no id", {{"device_id", " "}}, 400, "invalid_claim_payload"},
      {"another boot", {{"boot_id", "b-92"}}, 409, "pending_device_identity_changed"},
      {"another address", {{"ip", "127.0.0.2"}}, 409, "pending_device_identity_changed"},
      {"another hardware id",
       {{"hardware_id", "HW-OTHER"}},
       409,
       "pending_device_identity_changed"},
  };
  // A refused claim leaves the pending entry as it was, otherwise the later cases and the final
  // claim would not find it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer reply = claim(c.changes);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.text("detail"), c.detail);
  }
  EXPECT_EQ(call("PUT", "/api/local/device/claim-pending").status, 405);
  EXPECT_EQ(call("POST", "/api/local/device/claim-pending", "{x").text("detail"), "bad_json");
  EXPECT_FALSE(files::readFile(registry_.path()));  // nothing registered

  // Spaces around the activation code are ignored, and the hardware id may be given in lower case.
  const Answer claimed = claim({{"activation_code", " 048151 "}, {"hardware_id", "hw-7f3a01"}});
  ASSERT_EQ(claimed.status, 200) << json::write(claimed.body);
  EXPECT_EQ(claimed.member("provisioning_armed"), json::Value(true));
  // The entry came over HTTP, so the envelope waits for the next beacon and no rebind datagram is
  // sent.
  EXPECT_EQ(claimed.member("lan_rebind"), json::Value(false));
  // One call in all: none of the refused claims above started a sync.
  EXPECT_EQ(syncRuns_, 1);
  EXPECT_TRUE(pending_.confirmedPendingDevices(now()).empty());  // an HTTP entry goes
}

TEST_F(AgentRoutesTest, ClaimRegistersOnceAndArmsOnlyForAFreshProof) {
  start();
  Cc600Agent old(agent_->identity, std::make_shared<AgentKey>());
  old.identity.agent_version_code = 2800;  // signs, but too old for a proof to count
  beacon(old.announcement(now()));
  beacon(old.announcement(now()));
  // Listed, then registered by hand before the claim: nothing changes.
  auto listed = pending_.findConfirmedPending(old.identity.device_id, now());
  ASSERT_TRUE(listed);
  DeviceRecord registered = agentRecord();
  // The registered id differs from the announced one, but it ends in it after a "-" and the
  // hardware id is the same, so the claim still recognizes the terminal.
  registered.device_id = "store-" + old.identity.device_id;
  addRecord(registered);
  EXPECT_EQ(claim().text("detail"), "device_already_registered");
  // Compares the whole record, so a refused claim that changed any field, the token included,
  // would show.
  EXPECT_EQ(onlyRecord(), registered);
  // Emptying the file unregisters the terminal again. The routes see this because the registry is
  // loaded from its file, and the pending entry is still there to be claimed.
  ASSERT_TRUE(files::writeFileAtomic(registry_.path(), R"({"devices":[]})", 0600));

  // The terminal is registered although nothing could be armed: at version 2800 its signature does
  // not count as a proof, so provisioning_armed is false and no envelope is stored.
  const Answer claimed = claim();
  ASSERT_EQ(claimed.status, 200) << json::write(claimed.body);
  EXPECT_EQ(
      json::write(claimed.body),
      R"({"agent_code_was_present":false,"agent_token_was_present":false,)"
      R"("device_id":"cc600-agent-7f3a01","lan_rebind":false,"lan_rebind_sent":false,)"
      R"("lan_rebind_server_url":"","ok":true,"provisioning_armed":false,"registered":true})");
  const DeviceRecord record = onlyRecord();
  EXPECT_EQ(record.token, kToken);
  EXPECT_EQ(record.name, "Касса 1");
  EXPECT_EQ(record.agent_boot_id, "b-91");
  // The activation code is good for 300 seconds from the claim.
  EXPECT_EQ(record.network_auth_code_until, now() + 300);
  EXPECT_TRUE(record.provisioning_envelope_id.empty());
  // The code itself is kept nowhere.
  EXPECT_EQ(files::readFile(registry_.path())->find("048151"), std::string::npos);
}

TEST_F(AgentRoutesTest, DevicesListShowsLiveAgentsWithoutTokensAndConfirmedPendingDevices) {
  start();
  addRecord(agentRecord());
  // This agent keeps the registered terminal's hardware id and is still expected in the list, so a
  // shared hardware id alone does not hide a pending entry.
  Cc600Agent udp(agent_->identity, std::make_shared<AgentKey>());
  udp.identity.device_id = "cc600-agent-udp001";
  udp.identity.agent_version_code = 3000;
  // This one needs a hardware id of its own, because it goes through the beacon route, which would
  // otherwise match it to the registered record and not list it as pending.
  Cc600Agent http(agent_->identity, std::make_shared<AgentKey>());
  http.identity.device_id = "cc600-agent-http01";
  http.identity.hardware_id = "HW-HTTP01";  // not the registered terminal's
  http.identity.agent_version_code = 2800;
  // Two rounds, as an entry needs two probes before it is listed. The UDP probes are recorded
  // directly, without the discovery task, which would refuse announcements that carry no proof.
  for (int i = 0; i < 2; ++i) {
    pending_.recordPendingProbe("10.0.0.7", now(), testing::announceOf(udp.unsignedAnnouncement()),
                                "udp");
    beacon(http.unsignedAnnouncement());
    // The registered agent's own id as a pending entry stays hidden.
    pending_.recordPendingProbe("10.0.0.8", now(),
                                testing::announceOf(agent_->unsignedAnnouncement()));
  }

  const Answer list = call("GET", "/api/local/devices");
  ASSERT_EQ(list.status, 200);
  const json::Array& devices = list.member("devices").asArray();
  // One registered terminal and two pending ones; the fourth candidate, under the registered
  // agent's own id, must be missing.
  ASSERT_EQ(devices.size(), 3u);
  const json::Value& registered = devices[0];
  EXPECT_EQ(registered.find("token")->asString(), "");
  EXPECT_EQ(registered.find("auth_state")->asString(), "authorized");
  EXPECT_EQ(*registered.find("heartbeat_online"), json::Value(true));
  // The record has a recent heartbeat but no beacon, and the two online flags are kept apart.
  EXPECT_EQ(*registered.find("transport_online"), json::Value(false));
  EXPECT_EQ(*registered.find("registered"), json::Value(true));
  EXPECT_EQ(devices[1].find("device_id")->asString(), "cc600-agent-udp001");
  // Version 3000 announces itself over UDP but is below the 3100 that receives rebind datagrams,
  // so a claim could not bring it its token. The entry found over HTTP can be claimed even at
  // 2800.
  EXPECT_EQ(*devices[1].find("network_claim_supported"), json::Value(false));
  EXPECT_EQ(devices[1].find("discovery_source")->asString(), "udp");
  EXPECT_EQ(*devices[2].find("network_claim_supported"), json::Value(true));
  EXPECT_EQ(devices[2].find("discovery_source")->asString(), "http");
  EXPECT_EQ(*devices[2].find("pending_probe_count"), json::Value(2));
  EXPECT_EQ(list.body.find("devices")->asArray().front().find("token")->asString(), "");

  EXPECT_EQ(call("PUT", "/api/local/device/pending?device_id=x").status, 405);
  // The encoded space decodes to a blank id, which is treated like a missing one.
  EXPECT_EQ(call("GET", "/api/local/device/pending?device_id=%20").text("detail"),
            "device_id_required");
  const Answer one = call("GET", "/api/local/device/pending?device_id=cc600-agent-http01");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.member("pending").find("probe_count")->numberText(), "2");
  EXPECT_EQ(call("GET", "/api/local/device/pending?device_id=cc600-agent-none1").status, 404);
}

TEST_F(AgentRoutesTest, ArmingNeedsAProofAtMostSixtySecondsOld) {
  start();
  addRecord(agentRecord(2900));
  beacon(agent_->announcement(now()));
  const std::string info = "/api/local/device/provisioning-info?device_id=7f3a01";
  // Proved at t, the key is ready at t + 60 and no longer at t + 61, which fixes the limit to the
  // second.
  clock_.advance(seconds(60));
  EXPECT_EQ(call("GET", info).member("ready"), json::Value(true));
  clock_.advance(seconds(1));
  const Answer stale = call("GET", info);
  EXPECT_EQ(stale.member("ready"), json::Value(false));
  // A stale proof still has its fingerprint shown; only the readiness is withdrawn.
  EXPECT_EQ(stale.text("fingerprint"), agent_->key().fingerprint());
  const Answer refused = post("/api/local/device/arm-provisioning",
                              json::Value::object({{"device_id", "7f3a01"}, {"token", kToken}}));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.text("detail"), "agent_2_9_provisioning_proof_required");
  EXPECT_EQ(call("GET", "/api/local/device/provisioning-info?device_id=other").status, 404);
  // The token is checked before the proof, so this answer differs from the one above although the
  // proof is just as stale.
  EXPECT_EQ(post("/api/local/device/arm-provisioning",
                 json::Value::object({{"device_id", "7f3a01"}, {"token", "short"}}))
                .text("detail"),
            "device_id_and_token_required");
}

TEST_F(AgentRoutesTest, RenameKeepsANewerDirtyNameAndMatchesTokens) {
  start();
  DeviceRecord record = agentRecord();
  record.name = "Локально";
  // A dirty name is a local change. Stamped 5000, it must survive a rename from elsewhere stamped
  // 4000.
  record.name_updated_at_ms = 5000;
  record.name_dirty = true;
  addRecord(record);
  // The reply repeats the trimmed name and stamp of the request with ok true even though they were
  // not applied, so only the stored record shows which name won.
  const Answer older =
      post("/api/local/device/name", json::Value::object({{"device_id", agent_->identity.device_id},
                                                          {"name", " Из центра "},
                                                          {"updated_at_ms", 4000},
                                                          {"dirty", false}}));
  EXPECT_EQ(json::write(older.body),
            R"({"dirty":false,"name":"Из центра","ok":true,"updated_at_ms":4000})");
  EXPECT_EQ(onlyRecord().name, "Локально");

  // The device_id field may also hold the terminal's token. With no dirty flag in the request, the
  // rename counts as local and is marked dirty.
  const Answer byToken = post("/api/local/device/name",
                              json::Value::object({{"device_id", kToken}, {"name", "Касса 3"}}));
  EXPECT_EQ(byToken.member("ok"), json::Value(true));
  EXPECT_EQ(byToken.member("dirty"), json::Value(true));
  EXPECT_EQ(onlyRecord().name, "Касса 3");
  // A rename that names no device is answered with ok false.
  EXPECT_EQ(post("/api/local/device/name", json::Value::object({{"name", "x"}})).member("ok"),
            json::Value(false));
}

// A name stamped while the clock ran a year ahead stays ahead once the clock is put right: a local
// rename (dirty, or dirty left out) still applies, stamped just past it, and says so; a rename
// from the central service keeps to the newer stamp.
TEST_F(AgentRoutesTest, ALocalRenameWinsOverANameStampedUnderAClockThatRanAhead) {
  start();
  addRecord(agentRecord());
  const clock::SystemTime real = clock_.now();
  // Adds the device id to every request, so the calls below show only the name, the stamp and the
  // flag.
  const auto rename = [&](json::Object body) {
    body.set("device_id", agent_->identity.device_id);
    return post("/api/local/device/name", json::Value(std::move(body)));
  };
  clock_.setNow(real + std::chrono::hours(24 * 365));
  // Time in milliseconds a year ahead, the reference for all stamps below: the stored stamp goes
  // from `ahead` to ahead + 1 and then ahead + 2.
  const std::int64_t ahead = clock::unixMillis(clock_);
  EXPECT_EQ(rename({{"name", "Впереди"}}).member("updated_at_ms"), json::Value(ahead));
  clock_.setNow(real);

  // The current time would be a year too old to win, so the stamp is set to one past the stored
  // value.
  const Answer local = rename({{"name", "Касса 1"}});
  EXPECT_EQ(json::write(local.body),
            R"({"dirty":true,"name":"Касса 1","ok":true,"updated_at_ms":)" +
                std::to_string(ahead + 1) + "}");
  EXPECT_EQ(onlyRecord().name, "Касса 1");
  EXPECT_EQ(onlyRecord().name_updated_at_ms, ahead + 1);
  // The stamp given is behind the stored one, but dirty is true, so the rename still applies and
  // the reply carries the raised stamp instead of the one sent.
  const Answer given =
      rename({{"name", "Касса 2"}, {"updated_at_ms", clock::unixMillis(clock_)}, {"dirty", true}});
  EXPECT_EQ(given.member("updated_at_ms"), json::Value(ahead + 2));
  EXPECT_EQ(onlyRecord().name, "Касса 2");
  EXPECT_TRUE(onlyRecord().name_dirty);

  // The same old stamp with dirty false loses. As in the test above, the reply echoes the request
  // while the record keeps its name.
  const Answer central = rename(
      {{"name", "Из центра"}, {"updated_at_ms", clock::unixMillis(clock_)}, {"dirty", false}});
  EXPECT_EQ(central.member("updated_at_ms"), json::Value(clock::unixMillis(clock_)));
  EXPECT_EQ(onlyRecord().name, "Касса 2");
  // A central rename with a stamp equal to the stored one is applied, and it clears the dirty
  // flag.
  rename({{"name", "Из центра"}, {"updated_at_ms", ahead + 2}, {"dirty", false}});
  EXPECT_EQ(onlyRecord().name, "Из центра");
  EXPECT_FALSE(onlyRecord().name_dirty);
}

TEST_F(AgentRoutesTest, OverHttpTwoBeaconsAClaimAndTheEnvelopeBringTheTokenAndTheCodeWorksOnce) {
  start();
  // The whole path over HTTP: two beacons confirm the agent, the claim registers it and arms the
  // envelope, and a third beacon collects it.
  beacon(agent_->announcement(now()));
  clock_.advance(seconds(5));
  EXPECT_EQ(beacon(agent_->announcement(now())).member("confirmed"), json::Value(true));
  const Answer claimed = claim();
  ASSERT_EQ(claimed.status, 200) << json::write(claimed.body);
  EXPECT_EQ(claimed.member("provisioning_armed"), json::Value(true));

  clock_.advance(seconds(3));
  // The agent is registered by now, so the beacon is answered with 200 instead of 202 and carries
  // the envelope.
  const Answer next = beacon(agent_->announcement(now()));
  ASSERT_EQ(next.status, 200);
  auto payload = agent_->key().openEnvelope(next.member("provisioning"));
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(payload->find("token")->asString(), kToken);
  EXPECT_EQ(payload->find("device_id")->asString(), agent_->identity.device_id);

  // The other way to the token: the terminal sends the activation code typed at the claim. The
  // first use returns the token, and the identical second request is refused because the code has
  // been used up.
  const json::Value auth = json::Value::object(
      {{"code", "048151"}, {"device_id", agent_->identity.device_id}, {"app_version", "3.1.0"}});
  const Answer first = post("/api/device/auth", auth);
  ASSERT_EQ(first.status, 200) << json::write(first.body);
  EXPECT_EQ(first.text("token"), kToken);
  EXPECT_EQ(post("/api/device/auth", auth).text("detail"), "bad_device_code");
}

TEST_F(AgentRoutesTest, OverUdpTwoAnnouncementsAClaimAndTheRebindDatagramBringTheToken) {
  SKIP_WITHOUT_NETWORK_NAMESPACES();
  testing::inNetworkNamespace(testing::kLanAndPublicOnLoopback, [&] {
    // Shares the registry and the pending list with the routes, which is how the claim below finds
    // a device that was discovered over UDP.
    LanDiscovery discovery(registry_, pending_);  // 0.0.0.0:8096
    ASSERT_TRUE(discovery.start());
    start("0.0.0.0:0");
    // Bound before the claim, because the claim sends the rebind datagram at once and a datagram
    // to an unbound port is lost.
    auto agentPort = cc600agent::UdpListener::bind("10.77.0.2", 8097);
    ASSERT_TRUE(agentPort) << agentPort.error().message;
    // The manual clock stands still, so both announcements carry the same second. The replay test
    // accepts the second one only because its nonce is different.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(cc600agent::sendDatagram("10.77.0.2", "10.77.0.2", 8096,
                                           json::write(agent_->lanAnnouncement(now()))));
    }
    // The announcements are read on the discovery thread, so the entry appears some time after the
    // sends and has to be waited for.
    ASSERT_TRUE(testsupport::eventually([&] {
      return pending_.findConfirmedPending(agent_->identity.device_id, now()).has_value();
    }));

    // The address must be the one the announcements came from, or the claim would fail with
    // pending_device_identity_changed.
    const Answer claimed = claim({{"ip", "10.77.0.2"}});
    ASSERT_EQ(claimed.status, 200) << json::write(claimed.body);
    EXPECT_EQ(claimed.member("lan_rebind"), json::Value(true));
    EXPECT_EQ(claimed.member("lan_rebind_sent"), json::Value(true));
    // The port is the default serverPort of the rebind options, not the free port this test's
    // server was given.
    EXPECT_EQ(claimed.text("lan_rebind_server_url"), "http://10.77.0.2:8096");
    EXPECT_TRUE(pending_.findConfirmedPending(agent_->identity.device_id, now()));  // stays

    auto datagram = agentPort->receive(std::chrono::seconds(20));
    ASSERT_TRUE(datagram);
    auto rebind = json::parse(datagram->bytes);
    ASSERT_TRUE(rebind);
    // Over UDP the envelope sits under "provisioning" next to the protocol name, and its payload
    // also holds the server URL.
    auto payload = agent_->key().openEnvelope(*rebind->find("provisioning"));
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->find("token")->asString(), kToken);
    EXPECT_EQ(payload->find("server_url")->asString(), "http://10.77.0.2:8096");

    // Another announcement of the now registered agent brings the datagram again.
    while (agentPort->receive(std::chrono::milliseconds(400))) {
    }
    // The loop above has read the remaining copies until 400 ms passed in silence, longer than the
    // 120 ms between copies, so whatever arrives now was caused by this announcement.
    ASSERT_TRUE(cc600agent::sendDatagram("10.77.0.2", "10.77.0.2", 8096,
                                         json::write(agent_->lanAnnouncement(now()))));
    EXPECT_TRUE(agentPort->receive(std::chrono::seconds(20)));
  });
}

TEST_F(AgentRoutesTest, CallersOutsideTheirNetworkAreRefusedFirst) {
  SKIP_WITHOUT_NETWORK_NAMESPACES();
  testing::inNetworkNamespace(testing::kLanAndPublicOnLoopback, [&] {
    start("0.0.0.0:0");
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(address().substr(10)));
    // Connects from a chosen source address, which the HTTP client does not offer. The body is
    // empty, so a request that passes the caller check fails next on its content.
    auto request = [&](std::string_view source, std::string method, std::string_view path) {
      httpserver::testing::RawConnection connection(port, source);
      EXPECT_TRUE(connection.send(method + " " + std::string(path) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"));
      return connection.read();
    };
    // The namespace puts a public address on loopback, so a caller from outside the LAN can be
    // tried without a real network.
    auto transport = request("8.8.8.8", "POST", "/api/device/transport");
    EXPECT_EQ(transport.status, 403);
    EXPECT_EQ(transport.body, "{\"detail\":\"private_lan_only\",\"ok\":false}\n");
    // A LAN caller gets past the network check and is refused only for its empty body, so the 403
    // above was about the address.
    EXPECT_EQ(request("10.77.0.2", "POST", "/api/device/transport").status, 400);
    for (const char* path :
         {"/api/local/devices", "/api/local/device/pending", "/api/local/device/provisioning-info",
          "/api/local/device/arm-provisioning", "/api/local/device/claim-pending",
          "/api/local/device/name"}) {
      // PUT is a method that claim-pending and pending answer with 405 to a loopback caller.
      // Getting 403 here shows that the caller is checked before the method.
      auto reply = request("10.77.0.2", "PUT", path);
      EXPECT_EQ(reply.status, 403) << path;
      EXPECT_EQ(reply.body, "{\"detail\":\"loopback_only\",\"ok\":false}\n") << path;
    }
  });
}

}  // namespace
}  // namespace scanlume::terminals
