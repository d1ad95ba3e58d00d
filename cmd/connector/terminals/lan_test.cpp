/*
 * Tests how a terminal on the local network is found and given a new token. Arming checks a
 * pending or observed device and seals the token into an envelope on its record, sending puts that
 * envelope on UDP, and discovery screens signed announcements before it writes pending entries to
 * disk. One simulated agent, with its key, serves the whole suite, so envelopes sealed for it can
 * be opened again here. The registry, pending file and clock are built anew for each test. Most
 * checks call the functions directly; a few go through real sockets on loopback or in a network
 * namespace.
 */
#include <gtest/gtest.h>

#include "cmd/connector/terminals/lan_discovery.h"
#include "cmd/connector/terminals/lan_rebind.h"
#include "cmd/connector/terminals/lan_test_support.h"
#include "cmd/connector/terminals/test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "internal/text/text.h"
#include "testing/cc600agent/agent.h"
#include "testing/cc600agent/udp.h"
#include "testing/support/eventually.h"

namespace scanlume::terminals {
namespace {

using cc600agent::Cc600Agent;
using cc600agent::UdpListener;
using std::chrono::milliseconds;
using testing::announceOf;
using testsupport::eventually;

// Fields not given keep their defaults, so a second call with the same arguments yields an equal
// record to compare a whole record against.
DeviceRecord recordOf(std::string token, std::string deviceID = {}, std::string hardwareID = {}) {
  DeviceRecord record;
  record.token = std::move(token);
  record.device_id = std::move(deviceID);
  record.hardware_id = std::move(hardwareID);
  return record;
}

// Tests share agent_ and must not change it. One that needs another identity copies
// agent_->identity into a Cc600Agent of its own, with a new key, and edits the copy.
class LanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = std::make_unique<Cc600Agent>(); }
  static void TearDownTestSuite() { agent_.reset(); }

  // No test here moves clock_. Ages are made by shifting timestamps instead, so expiries can be
  // compared exactly, as in now() + 120.
  std::int64_t now() const { return registry_.nowUnix(); }

  void registerRecord(DeviceRecord record) { testing::addRecord(registry_, std::move(record)); }

  // The pending entry of a UDP-announced agent, with a fresh proof.
  PendingDevice provenPending() {
    // Key and fingerprint come from the same agent key, which is why an envelope armed from this
    // entry opens with agent_->key(). The proof has age 0 and the version code is accepted, so a
    // caller can spoil one value and know which check refused it.
    PendingDevice entry;
    entry.device_id = agent_->identity.device_id;
    entry.hardware_id = agent_->identity.hardware_id;
    entry.boot_id = agent_->identity.boot_id;
    entry.agent_version_code = 3100;
    entry.provisioning_public_key = agent_->key().publicKeyBase64();
    entry.provisioning_fingerprint = agent_->key().fingerprint();
    entry.provisioning_proof_at = now();
    return entry;
  }

  // Reads the file itself rather than asking pending_, so it sees what was really stored. A
  // missing or unparsable file gives an empty list, which lets callers poll it before anything has
  // been written.
  std::vector<PendingDevice> pendingEntries() {
    std::vector<PendingDevice> list;
    auto bytes = files::readFile(pending_.path());
    if (!bytes) return list;
    auto file = json::parse(*bytes);
    if (!file) return list;
    // A file that parses must hold "items", and each item must decode: neither result is checked
    // before it is dereferenced.
    for (const json::Value& item : file->find("items")->asArray()) {
      list.push_back(*json::decode<PendingDevice>(item));
    }
    return list;
  }

  static std::unique_ptr<Cc600Agent> agent_;
  // 32 bytes, inside the 24 to 512 that arming accepts.
  const std::string token_ = std::string(32, 't');
  testing::TempDir dir_;
  clock::ManualClock clock_;
  // Must stay below dir_ and clock_: members are initialised in order of declaration, and the
  // registry takes its path and its clock from them.
  DeviceRegistry registry_{dir_.path() / "devices.json", clock_};
  PendingDevices pending_{dir_.path() / "pending-devices.json"};
};
std::unique_ptr<Cc600Agent> LanTest::agent_;

TEST_F(LanTest, ArmingChecksVersionTokenProofAndURLInOrder) {
  struct Case {
    const char* what;
    std::function<void(PendingDevice&, std::string&, std::string&)> change;
    std::string error;  // empty: armed
  };
  // Limits are tried on both sides: tokens of 24 and 512 bytes pass while 23 and 513 fail, and a
  // proof 60 s old passes while 61 s fails. The 24-byte token has a space at each end, 26 bytes in
  // all, and must be stored without them.
  const Case cases[] = {
      {"fresh proof, 3100", [](auto&, auto&, auto&) {}, ""},
      {"version code 3099",
       [](PendingDevice& p, std::string& token, auto&) {
         p.agent_version_code = 3099;
         token = "short";  // the version is tested first
       },
       "agent_3_1_lan_rebind_required"},
      {"token of 23 bytes", [](auto&, std::string& token, auto&) { token.assign(23, 'x'); },
       "device_token_invalid"},
      {"token of 513 bytes", [](auto&, std::string& token, auto&) { token.assign(513, 'x'); },
       "device_token_invalid"},
      {"token of 24 bytes",
       [](auto&, std::string& token, auto&) { token = " " + std::string(24, 'x') + " "; }, ""},
      {"token of 512 bytes", [](auto&, std::string& token, auto&) { token.assign(512, 'x'); }, ""},
      {"proof 60 s old", [](PendingDevice& p, auto&, auto&) { p.provisioning_proof_at -= 60; }, ""},
      {"proof 61 s old", [](PendingDevice& p, auto&, auto&) { p.provisioning_proof_at -= 61; },
       "fresh_agent_provisioning_proof_required"},
      {"no fingerprint", [](PendingDevice& p, auto&, auto&) { p.provisioning_fingerprint.clear(); },
       "fresh_agent_provisioning_proof_required"},
      {"no server URL", [](auto&, auto&, std::string& url) { url = "  "; },
       "lan_rebind_server_url_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that one case's change cannot reach the next.
    PendingDevice pending = provenPending();
    std::string token = token_;
    std::string url = "http://192.168.1.2:8096";
    c.change(pending, token, url);
    DeviceRecord record = recordOf("old-token");
    auto armed = armLANRebind(&record, token, url, now(), pending);
    if (!c.error.empty()) {
      ASSERT_FALSE(armed);
      EXPECT_EQ(armed.error().message, c.error);
      // A refused arming must leave the whole record as it was, not just its token.
      EXPECT_EQ(record, recordOf("old-token"));
      continue;
    }
    ASSERT_TRUE(armed) << armed.error().message;
    EXPECT_EQ(record.token, std::string(text::trim(token)));
    EXPECT_EQ(record.provisioning_trusted_fingerprint, agent_->key().fingerprint());
    // The envelope lives 120 s from the time passed in, not from the time of the proof.
    EXPECT_EQ(record.provisioning_expires_at, now() + 120);
  }
  // A null record is reported as an error instead of being dereferenced.
  EXPECT_EQ(armLANRebind(nullptr, token_, "u", now(), provenPending()).error().message,
            "device_missing");
}

TEST_F(LanTest, ArmProvisioningNeedsAFreshObservedKeyAndReplacesTheToken) {
  DeviceRecord record = recordOf("old-token", "cc600-agent-7f3a01");
  record.agent_version_code = 2900;
  // Here the key to seal for comes from the record's own observed fields, not from a pending
  // entry.
  record.provisioning_observed_public_key = agent_->key().publicKeyBase64();
  record.provisioning_observed_fingerprint = agent_->key().fingerprint();
  // One second past the limit: 61 s is refused and the old token stays, while the 60 s set below
  // is accepted.
  record.provisioning_observed_at = now() - 61;
  EXPECT_EQ(armProvisioning(&record, token_, now()).error().message,
            "agent_2_9_provisioning_proof_required");
  EXPECT_EQ(record.token, "old-token");

  record.provisioning_observed_at = now() - 60;
  ASSERT_TRUE(armProvisioning(&record, token_, now()));
  EXPECT_EQ(record.token, token_);
  // Rebuilds the envelope from the fields that arming stored and opens it with the agent's key,
  // which proves that these fields are enough for a terminal to recover the token.
  auto opened = agent_->key().openEnvelope(
      envelopeJSON(record.provisioning_envelope_id,
                   {record.provisioning_encrypted_key, record.provisioning_nonce,
                    record.provisioning_ciphertext},
                   record.provisioning_expires_at));
  ASSERT_TRUE(opened) << opened.error().message;
  // Comparing the exact text also fixes the order of the keys and rules out extra ones.
  EXPECT_EQ(json::write(*opened), R"({"device_id":"cc600-agent-7f3a01","expires_at":)" +
                                      std::to_string(now() + 120) + R"(,"token":")" + token_ +
                                      "\"}");
}

TEST_F(LanTest, RebindDatagramGoesThreeTimesUntilTheEnvelopeExpires) {
  // Port 0 lets the system pick a free port, which is then passed on as agentPort.
  auto listener = UdpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  DeviceRecord record;
  ASSERT_TRUE(armLANRebind(&record, token_, "http://10.77.0.1:8096", now(), provenPending()));
  const RebindOptions options{.agentPort = listener->port(), .pacing = nullptr};

  // The moment of expiry itself still counts: now() + 120 is sent, and now() + 121 is refused
  // below as not armed.
  ASSERT_TRUE(sendLANRebind("127.0.0.1", now() + 120, record, options));
  std::vector<std::string> copies;
  // The first three waits allow 10 s each for a slow machine. After that, 300 ms of silence ends
  // the loop, and a fourth copy arriving in that time would fail the count.
  while (auto datagram = listener->receive(milliseconds(copies.size() < 3 ? 10000 : 300))) {
    copies.push_back(datagram->bytes);
  }
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0], copies[2]);
  auto datagram = json::parse(copies[0]);
  ASSERT_TRUE(datagram);
  ASSERT_TRUE(copies[0].starts_with(R"({"protocol":"scanlume-agent-rebind-v1","provisioning":{)"));
  const json::Value& envelope = *datagram->find("provisioning");
  EXPECT_EQ(envelope.asObject().size(), 6u);
  auto payload = agent_->key().openEnvelope(envelope);
  ASSERT_TRUE(payload) << payload.error().message;
  // This payload also carries the server URL and the boot ID, which the envelope from
  // armProvisioning does not.
  EXPECT_EQ(payload->find("server_url")->asString(), "http://10.77.0.1:8096");
  EXPECT_EQ(payload->find("token")->asString(), token_);
  EXPECT_EQ(payload->find("boot_id")->asString(), agent_->identity.boot_id);

  EXPECT_EQ(sendLANRebind("127.0.0.1", now() + 121, record, options).error().message,
            "lan_rebind_not_armed");
  // A public address, two IPv6 addresses and plain text are refused alike by both functions. The
  // time is now(), so expiry cannot be the reason.
  for (const char* peer : {"8.8.8.8", "::1", "fe80::1", "no address"}) {
    EXPECT_EQ(sendLANRebind(peer, now(), record, options).error().message,
              "lan_rebind_peer_invalid")
        << peer;
    EXPECT_EQ(lanRebindServerURL(peer).error().message, "lan_rebind_peer_invalid") << peer;
  }
  // Toward a loopback peer the connector's own address is loopback: no URL for a terminal.
  EXPECT_EQ(lanRebindServerURL("127.0.0.1").error().message,
            "lan_rebind_local_address_unavailable");
}

TEST_F(LanTest, ReplayWindowAndKeys) {
  // One object serves all steps and remembers what it accepted, so their order matters.
  DiscoveryReplay replay;
  const std::int64_t t = now();
  // The spaces around the ack, and the capitals and trailing space in the device ID, must not
  // prevent acceptance.
  auto announce = [&](std::int64_t timestamp, std::string nonce, std::string boot = "b-1") {
    DiscoveryAnnounce a;
    a.discovery_protocol = "scanlume-agent-lan-v1";
    // The lowest version accepted; 2999 is refused at the end of the test.
    a.agent_version_code = 3000;
    a.provisioning_ack = " lan-discovery-v1 ";
    a.device_id = "CC600-agent-7f3a01 ";
    a.boot_id = std::move(boot);
    a.provisioning_timestamp = timestamp;
    a.provisioning_nonce = std::move(nonce);
    return a;
  };
  struct Step {
    const char* what;
    std::int64_t now;
    DiscoveryAnnounce announce;
    std::string sender;
    bool accepted;
  };
  const Step steps[] = {
      {"46 s old", t, announce(t - 46, "n1"), "10.0.0.5", false},
      {"16 s ahead", t, announce(t + 16, "n1"), "10.0.0.5", false},
      {"45 s old", t, announce(t - 45, "n1"), "10.0.0.5", true},
      {"the same again", t, announce(t - 45, "n1"), "10.0.0.5", false},
      {"same time, new nonce", t, announce(t - 45, "n2"), "10.0.0.5", true},
      {"15 s ahead", t, announce(t + 15, "n3"), "10.0.0.5", true},
      {"older than the last accepted", t, announce(t, "n4"), "10.0.0.5", false},
      {"another address is another key", t, announce(t, "n4"), "10.0.0.6", true},
      {"another boot is another key", t, announce(t, "n4", "b-2"), "10.0.0.5", true},
      {"the same, 30 s later", t + 30, announce(t + 15, "n3"), "10.0.0.5", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(replay.acceptDiscovery(s.sender, s.now, s.announce), s.accepted);
  }
  // Sender and nonce are new and the time is current, which leaves the version as the only ground
  // for refusal.
  DiscoveryAnnounce old = announce(t, "n9");
  old.agent_version_code = 2999;
  EXPECT_FALSE(replay.acceptDiscovery("10.0.0.9", t, old));
}

TEST_F(LanTest, DatagramPipelineDropsAllButValidLanAnnouncements) {
  LanDiscovery discovery(registry_, pending_);
  // The change is applied after signing. An altered boot_id therefore no longer fits the
  // signature, whereas spaces around the protocol are tolerated.
  auto lan = [&](std::function<void(json::Object&)> change = {}, Cc600Agent* signer = nullptr) {
    json::Value body = (signer ? *signer : *agent_).lanAnnouncement(now());
    if (change) change(body.asObject());
    return json::write(body);
  };
  // Has its own key and is given version 2999 before it announces, so its version is at fault and
  // not its signature.
  Cc600Agent oldAgent(agent_->identity, std::make_shared<cc600agent::AgentKey>());
  oldAgent.identity.agent_version_code = 2999;
  oldAgent.identity.device_id = "cc600-agent-old001";

  struct Case {
    const char* what;
    std::string sender;
    std::string bytes;
    DiscoveryOutcome outcome;
  };
  const Case cases[] = {
      {"public sender", "8.8.8.8", lan(), DiscoveryOutcome::dropped},
      {"no sender", "", lan(), DiscoveryOutcome::dropped},
      {"empty", "10.1.2.3", "", DiscoveryOutcome::dropped},
      {"not JSON", "10.1.2.3", "hello", DiscoveryOutcome::dropped},
      {"two objects", "10.1.2.3", lan() + lan(), DiscoveryOutcome::dropped},
      {"version 2999", "10.1.2.3", lan({}, &oldAgent), DiscoveryOutcome::dropped},
      {"protocol in capitals", "10.1.2.3",
       lan([](json::Object& a) { a.set("discovery_protocol", "SCANLUME-AGENT-LAN-V1"); }),
       DiscoveryOutcome::dropped},
      {"wrong ack", "10.1.2.3", lan([](json::Object& a) { a.set("provisioning_ack", "x"); }),
       DiscoveryOutcome::dropped},
      {"signature of another text", "10.1.2.3",
       lan([](json::Object& a) { a.set("boot_id", "b-other"); }), DiscoveryOutcome::dropped},
      {"protocol in spaces", "10.1.2.3",
       lan([](json::Object& a) { a.set("discovery_protocol", " scanlume-agent-lan-v1 "); }),
       DiscoveryOutcome::recordedPending},
      {"from 172.20.0.5", "172.20.0.5", lan(), DiscoveryOutcome::recordedPending},
      {"from 192.168.0.9", "192.168.0.9", lan(), DiscoveryOutcome::recordedPending},
      {"from 169.254.1.1", "169.254.1.1", lan(), DiscoveryOutcome::recordedPending},
      {"from 127.0.0.1", "127.0.0.1", lan(), DiscoveryOutcome::recordedPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(discovery.handleDatagram(c.sender, c.bytes), c.outcome);
  }
  const auto entries = pendingEntries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].ip, "10.1.2.3");
  EXPECT_EQ(entries[0].discovery_source, "udp");
  EXPECT_EQ(entries[0].provisioning_fingerprint, agent_->key().fingerprint());
}

TEST_F(LanTest, RegisteredTerminalsNeverBecomePending) {
  LanDiscovery discovery(registry_, pending_);
  registerRecord(recordOf("a", "store-cc600-agent-7f3a01"));
  registerRecord(recordOf("b", "x", "hw-other"));
  Cc600Agent byHardware(agent_->identity, std::make_shared<cc600agent::AgentKey>());
  // This device ID is in neither record, so only the hardware ID can match, and without regard to
  // case: HW-OTHER finds hw-other.
  byHardware.identity.device_id = "cc600-agent-999999";
  byHardware.identity.hardware_id = "HW-OTHER";
  for (const Cc600Agent* a : {agent_.get(), &byHardware}) {
    EXPECT_EQ(discovery.handleDatagram("10.1.2.3", json::write(a->lanAnnouncement(now()))),
              DiscoveryOutcome::resentRebind);
  }
  EXPECT_TRUE(pendingEntries().empty());
}

TEST_F(LanTest, TheTaskReadsDatagramsOfUpToSixteenKibibytes) {
  LanDiscovery discovery(registry_, pending_, {.address = "127.0.0.1", .port = 0, .rebind = {}});
  ASSERT_TRUE(discovery.start());
  // The size must exceed the length of the JSON, or resize would cut the object instead of padding
  // it.
  auto padded = [&](const Cc600Agent& a, std::size_t size) {
    std::string bytes = json::write(a.lanAnnouncement(now()));
    bytes.resize(size, ' ');  // white space after the object still parses
    return bytes;
  };
  // Separate device IDs show which of the two datagrams was recorded. Cutting the longer one to
  // 16384 bytes would remove just one space and leave valid JSON, so its absence shows that
  // oversized datagrams are dropped and not shortened.
  Cc600Agent cut(agent_->identity, std::make_shared<cc600agent::AgentKey>());
  cut.identity.device_id = "cc600-agent-cut001";
  Cc600Agent whole(agent_->identity, std::make_shared<cc600agent::AgentKey>());
  whole.identity.device_id = "cc600-agent-whole1";
  ASSERT_TRUE(
      cc600agent::sendDatagram("127.0.0.1", "127.0.0.1", discovery.port(), padded(cut, 16385)));
  ASSERT_TRUE(
      cc600agent::sendDatagram("127.0.0.1", "127.0.0.1", discovery.port(), padded(whole, 16384)));
  // Datagrams are handled in order: once the second is recorded, the first was dropped.
  ASSERT_TRUE(eventually([&] { return !pendingEntries().empty(); }));
  const auto entries = pendingEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].device_id, "cc600-agent-whole1");
}

TEST_F(LanTest, ListenFailureEndsDiscoveryWithAnError) {
  LanDiscovery first(registry_, pending_, {.address = "127.0.0.1", .port = 0, .rebind = {}});
  ASSERT_TRUE(first.start());
  // Asks for the port that first still holds, so first has to stay alive until the check below.
  LanDiscovery second(registry_, pending_,
                      {.address = "127.0.0.1", .port = first.port(), .rebind = {}});
  EXPECT_FALSE(second.start());
}

TEST_F(LanTest, SendersOutsideTheLanAreDroppedAndTheRebindURLNamesTheLanAddress) {
  SKIP_WITHOUT_NETWORK_NAMESPACES();
  testing::inNetworkNamespace(testing::kLanAndPublicOnLoopback, [&] {
    LanDiscovery discovery(registry_, pending_);  // 0.0.0.0:8096, as in a store
    ASSERT_TRUE(discovery.start());
    Cc600Agent publicAgent(agent_->identity, std::make_shared<cc600agent::AgentKey>());
    publicAgent.identity.device_id = "cc600-agent-public";
    // Properly signed and sent first, so the sender's address is what rules it out, and it has
    // been dealt with by the time the second one is recorded.
    ASSERT_TRUE(cc600agent::sendDatagram("8.8.8.8", "10.77.0.2", 8096,
                                         json::write(publicAgent.lanAnnouncement(now()))));
    ASSERT_TRUE(cc600agent::sendDatagram("10.77.0.2", "10.77.0.2", 8096,
                                         json::write(agent_->lanAnnouncement(now()))));
    ASSERT_TRUE(eventually([&] { return !pendingEntries().empty(); }));
    const auto entries = pendingEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ip, "10.77.0.2");

    auto url = lanRebindServerURL("10.77.0.2");
    ASSERT_TRUE(url) << url.error().message;
    // The peer address is also local here, so the connector's own address toward it is the same
    // 10.77.0.2.
    EXPECT_EQ(*url, "http://10.77.0.2:8096");
    // A connector moved to another port sends agents there.
    auto moved = lanRebindServerURL("10.77.0.2", 8097, "24617");
    ASSERT_TRUE(moved) << moved.error().message;
    // Given both 8097 and "24617", the URL takes the latter.
    EXPECT_EQ(*moved, "http://10.77.0.2:24617");
  });
}

}  // namespace
}  // namespace scanlume::terminals
