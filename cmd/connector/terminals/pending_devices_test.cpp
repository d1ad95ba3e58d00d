/*
 * Drives normalizeAnnouncement and PendingDevices through announcements whose times are offsets
 * from one fixed second, so no result depends on the real clock. Simulated agents supply signed
 * announcements, while plain ones without a key serve where only order and limits matter. Each
 * fixture test has its own folder and store, and the checks look both at what the store answers
 * and at the JSON it left on disk. Much of the arithmetic turns on the limits of 45 seconds, 180
 * seconds and 32 entries.
 */
#include "cmd/connector/terminals/pending_devices.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cmd/connector/terminals/test_support.h"
#include "internal/files/files.h"
#include "testing/cc600agent/agent.h"

namespace scanlume::terminals {
namespace {

using cc600agent::Cc600Agent;

constexpr std::int64_t kNow = 1'760'000'000;

// Decodes and cleans an agent's JSON the way a probe must be before it is recorded. The eligible
// flag is dropped here, so a caller learns nothing about it. A decoding failure marks the test as
// failed and yields an empty announcement, so the test still runs on.
DiscoveryAnnounce normalizedAnnounceOf(const json::Value& value) {
  auto announce = json::decode<DiscoveryAnnounce>(value);
  EXPECT_TRUE(announce) << announce.error().message;
  return announce ? normalizeAnnouncement(*announce).announce : DiscoveryAnnounce{};
}

// An announcement without proof fields. Its version code 2800 is the lowest that may be recorded
// and lies below 2900, where proofs begin, so entries made from it never carry a proven key.
DiscoveryAnnounce plainAnnounce(std::string deviceID, std::string bootID = "b-1") {
  DiscoveryAnnounce a;
  a.device_id = std::move(deviceID);
  a.boot_id = std::move(bootID);
  a.device_type = "cc600";
  a.agent_version_code = 2800;
  return a;
}

TEST(NormalizeAnnouncement, EligibleOnlyForCleanCc600AgentIds) {
  struct Case {
    const char* what;
    std::function<void(DiscoveryAnnounce&)> change;
    bool eligible;
  };
  // Each case alters one field of an announcement that is eligible as it stands, so a wrong
  // verdict points straight at that field.
  const Case cases[] = {
      {"version code 2800, 18-byte id", [](DiscoveryAnnounce&) {}, true},
      {"version code 2799", [](DiscoveryAnnounce& a) { a.agent_version_code = 2799; }, false},
      {"id of 14 bytes", [](DiscoveryAnnounce& a) { a.device_id = "cc600-agent-12"; }, false},
      {"id with a space", [](DiscoveryAnnounce& a) { a.device_id = "cc600-agent-12 3456"; }, false},
      {"id with a slash", [](DiscoveryAnnounce& a) { a.device_id = "cc600-agent-12/3456"; }, false},
      {"id with a Cyrillic letter",
       [](DiscoveryAnnounce& a) { a.device_id = "cc600-agent-Ж23456"; }, false},
      {"id with colons", [](DiscoveryAnnounce& a) { a.device_id = "cc600-agent-aa:bb:cc:dd"; },
       true},
      {"id in capitals", [](DiscoveryAnnounce& a) { a.device_id = "CC600-AGENT-123456"; }, true},
      {"other id prefix", [](DiscoveryAnnounce& a) { a.device_id = "mk500-agent-123456"; }, false},
      {"empty boot id", [](DiscoveryAnnounce& a) { a.boot_id = " \t"; }, false},
      {"type Android_Keyboard", [](DiscoveryAnnounce& a) { a.device_type = " Android_Keyboard"; },
       true},
      {"type android", [](DiscoveryAnnounce& a) { a.device_type = "ANDROID"; }, true},
      {"type mk500", [](DiscoveryAnnounce& a) { a.device_type = "mk500"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveryAnnounce a = plainAnnounce("cc600-agent-123456");
    c.change(a);
    const NormalizedAnnouncement normalized = normalizeAnnouncement(a);
    EXPECT_EQ(normalized.eligible, c.eligible);
    // The type is compared only for accepted cases: " Android_Keyboard" and "ANDROID" must both
    // come out as "cc600".
    if (c.eligible) {
      EXPECT_EQ(normalized.announce.device_type, "cc600");
    }
  }
  // Cleaning trims both ends but keeps the capitals of the id. In the name the control byte goes
  // while the inner blank stays, giving "Касса 1". The blank after \x01 also ends the escape; a
  // digit there would be read as part of it.
  DiscoveryAnnounce spaced = plainAnnounce("  CC600-AGENT-123456\t");
  spaced.name = "\tКасса\x01 1 ";
  const NormalizedAnnouncement normalized = normalizeAnnouncement(spaced);
  EXPECT_EQ(normalized.announce.device_id, "CC600-AGENT-123456");
  EXPECT_EQ(normalized.announce.name, "Касса 1");
}

// The two agents live as long as the suite and hold different keys for the same terminal id. The
// folder and the store are made anew for each test, so no entries carry over.
class PendingDevicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent_ = std::make_unique<Cc600Agent>();
    other_ = std::make_unique<Cc600Agent>();
  }
  static void TearDownTestSuite() {
    agent_.reset();
    other_.reset();
  }

  // Reads the file directly rather than through the store, so it also shows entries that are
  // unconfirmed or expired and drops none of them. A file that cannot be read gives an empty list.
  std::vector<PendingDevice> fileEntries() {
    std::vector<PendingDevice> list;
    auto bytes = files::readFile(pending_.path());
    if (!bytes) return list;
    auto value = json::parse(*bytes);
    for (const json::Value& item : value->find("items")->asArray()) {
      list.push_back(*json::decode<PendingDevice>(item));
    }
    return list;
  }

  static std::unique_ptr<Cc600Agent> agent_;
  static std::unique_ptr<Cc600Agent> other_;
  testing::TempDir dir_;
  // Must stay declared after dir_, whose path its initialiser uses.
  PendingDevices pending_{dir_.path() / "pending-devices.json"};
};
std::unique_ptr<Cc600Agent> PendingDevicesTest::agent_;
std::unique_ptr<Cc600Agent> PendingDevicesTest::other_;

TEST_F(PendingDevicesTest, SecondProbeConfirmsForFortyFiveSecondsAndEntriesExpire) {
  const DiscoveryAnnounce a = normalizedAnnounceOf(agent_->announcement(kNow));
  PendingDevice first = pending_.recordPendingProbe("192.168.1.20", kNow, a);
  EXPECT_EQ(first.probe_count, 1);
  EXPECT_EQ(first.name, "Касса 1");
  EXPECT_EQ(first.discovery_source, "http");
  EXPECT_EQ(first.provisioning_fingerprint, agent_->key().fingerprint());
  EXPECT_EQ(first.provisioning_proof_at, kNow);
  // One probe is not enough: the entry is on file, yet both lookups treat it as unconfirmed until
  // it is heard again.
  EXPECT_TRUE(pending_.confirmedPendingDevices(kNow).empty());
  EXPECT_EQ(pending_.findConfirmedPending(a.device_id, kNow).error().message, kPendingNotConfirmed);

  // Without proof material the terminal keeps its entry and its proven key.
  const DiscoveryAnnounce bare = normalizedAnnounceOf(agent_->unsignedAnnouncement());
  // The source is cleaned too: " UDP " is stored as "udp". The proof time checked below stays at
  // kNow, as this probe proves nothing new.
  PendingDevice second = pending_.recordPendingProbe("192.168.1.20", kNow + 10, bare, " UDP ");
  EXPECT_EQ(second.probe_count, 2);
  EXPECT_EQ(second.first_seen_at, kNow);
  EXPECT_EQ(second.discovery_source, "udp");
  EXPECT_EQ(second.provisioning_proof_at, kNow);
  // Last heard at kNow + 10, so kNow + 55 is exactly 45 seconds later and still counts, while kNow
  // + 56 is one second too late.
  EXPECT_EQ(pending_.confirmedPendingDevices(kNow + 55).size(), 1u);
  EXPECT_TRUE(pending_.confirmedPendingDevices(kNow + 56).empty());
  EXPECT_EQ(fileEntries().size(), 1u);  // stored, no longer confirmed
  // Nor is one whose last probe lies ahead: heard under a clock that has been set back since.
  // A step back of a few seconds leaves it confirmed, its time on file as it was heard; a step
  // of the tolerance does not.
  EXPECT_EQ(pending_.confirmedPendingDevices(kNow + 9).size(), 1u);
  EXPECT_EQ(fileEntries().front().last_seen_at, kNow + 10);
  // The stamp now lies exactly 300 seconds ahead. The entry is only passed over, not erased, since
  // the lookup at kNow + 20 below still finds it.
  EXPECT_TRUE(pending_.confirmedPendingDevices(kNow + 10 - 300).empty());

  auto found = pending_.findConfirmedPending("7F3A01", kNow + 20);  // the "-" rule
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ip, "192.168.1.20");

  // kNow + 190 is 180 seconds after the last probe, so the entry stays on file. At kNow + 191 the
  // call itself removes it, which is why the file is read only after each call.
  EXPECT_TRUE(pending_.confirmedPendingDevices(kNow + 190).empty());
  EXPECT_EQ(fileEntries().size(), 1u);  // its last 180 seconds
  EXPECT_TRUE(pending_.confirmedPendingDevices(kNow + 191).empty());
  EXPECT_TRUE(fileEntries().empty());
}

// A probe count of 1 is the sign of a new entry here; a refreshed one would show 2.
TEST_F(PendingDevicesTest, AnotherKeyAddressOrBootMakesAnotherEntry) {
  const DiscoveryAnnounce a = normalizedAnnounceOf(agent_->announcement(kNow));
  pending_.recordPendingProbe("192.168.1.20", kNow, a);

  // Same terminal id, signed by another key: never takes the entry over.
  const DiscoveryAnnounce impostor = normalizedAnnounceOf(other_->announcement(kNow));
  EXPECT_EQ(pending_.recordPendingProbe("192.168.1.20", kNow, impostor).probe_count, 1);

  // The signed text covers the boot id, so the copied signature no longer fits this announcement.
  // It must still get an entry of its own instead of refreshing the first.
  DiscoveryAnnounce rebooted = a;
  rebooted.boot_id = "b-92";
  EXPECT_EQ(pending_.recordPendingProbe("192.168.1.20", kNow, rebooted).probe_count, 1);
  EXPECT_EQ(fileEntries().size(), 3u);

  // Heard twice from two addresses: two confirmed entries for one id.
  pending_.recordPendingProbe("192.168.1.20", kNow + 1, a);
  pending_.recordPendingProbe("192.168.1.21", kNow + 1, a);
  pending_.recordPendingProbe("192.168.1.21", kNow + 2, a);
  // By now .20 was heard at kNow and kNow + 1, and .21 at kNow + 1 and kNow + 2, so both are
  // confirmed. The impostor and the rebooted terminal were heard once each and do not count.
  EXPECT_EQ(pending_.findConfirmedPending(a.device_id, kNow + 2).error().message,
            kPendingIdentityConflict);
}

TEST_F(PendingDevicesTest, TheThirtyThirdTerminalPushesOutTheLeastRecentlySeen) {
  // Seen in an order that is not the file order.
  json::Array items;
  for (int i = 0; i < 32; ++i) {
    PendingDevice entry;
    entry.device_id = "cc600-agent-" + std::to_string(100000 + i);
    entry.device_type = "cc600";
    entry.boot_id = "b-1";
    entry.ip = "10.0.0.1";
    // 7 and 32 share no factor, so each offset from 0 to 31 comes up once: i = 1 gives 7, i = 5
    // gives 3. Exactly one entry is therefore stamped kNow.
    entry.first_seen_at = entry.last_seen_at = kNow + (i * 7) % 32;
    entry.probe_count = 1;
    items.push_back(json::encode(entry));
  }
  ASSERT_TRUE(files::writeFileAtomic(
      pending_.path(), json::write(json::Value::object({{"items", json::Value(std::move(items))}})),
      0600));
  // At kNow + 40 the oldest entry is 40 seconds old, far from expiring, so it can only go because
  // of the limit of 32.
  pending_.recordPendingProbe("10.0.0.1", kNow + 40, plainAnnounce("cc600-agent-newcomer"));
  const auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(entries.back().device_id, "cc600-agent-newcomer");
  for (const PendingDevice& entry : entries) {
    EXPECT_NE(entry.last_seen_at, kNow) << entry.device_id;
  }
}

// Entries stamped while the clock ran ahead count as the oldest: new terminals take their places,
// each staying until it is confirmed, as ever.
TEST_F(PendingDevicesTest, EntriesDatedAheadGiveWayToNewTerminals) {
  // Fills the file to its limit with stamps a day ahead, far beyond the tolerance of 300 seconds.
  for (int i = 0; i < 32; ++i) {
    pending_.recordPendingProbe("10.0.0.1", kNow + 24 * 3600 + i,
                                plainAnnounce("cc600-agent-" + std::to_string(100000 + i)));
  }
  const DiscoveryAnnounce first = plainAnnounce("cc600-agent-newcomer-1");
  const DiscoveryAnnounce second = plainAnnounce("cc600-agent-newcomer-2");
  // Three rounds, at 0, 5 and 10 seconds, with the second terminal one second behind the first.
  // Neither may push the other out while it has been heard only once, or its count would start
  // again at 1.
  for (std::int64_t at = kNow; at <= kNow + 10; at += 5) {
    pending_.recordPendingProbe("10.0.0.2", at, first);
    pending_.recordPendingProbe("10.0.0.3", at + 1, second);
  }
  EXPECT_TRUE(pending_.findConfirmedPending(first.device_id, kNow + 11));
  EXPECT_TRUE(pending_.findConfirmedPending(second.device_id, kNow + 11));
  const auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 32u);
  // The first two of those ahead went; none was erased for being ahead.
  EXPECT_EQ(entries.front().device_id, "cc600-agent-100002");
}

// Entries stamped before a small step back (four minutes ahead) count as heard now, the later
// stamp the fresher, and stay as they were stamped: a new terminal takes the place of the one
// heard first.
TEST_F(PendingDevicesTest, EntriesStampedBeforeASmallStepBackGoInTheOrderTheyWereHeard) {
  // The terminal heard first is once the first in the file and once the last, so picking by file
  // position would fail one of the rounds.
  for (const int first : {0, 31}) {
    SCOPED_TRACE(first);
    std::filesystem::remove(pending_.path());
    // Heard in an order that is not the file order.
    for (int i = 0; i < 32; ++i) {
      // With first = 31, terminal 31 gets offset 0, terminal 0 gets 1 and terminal 30 gets 31. The
      // stamps reach 271 seconds past kNow, still inside the tolerance of 300.
      pending_.recordPendingProbe("10.0.0.1", kNow + 4 * 60 + (i + 32 - first) % 32,
                                  plainAnnounce("cc600-agent-" + std::to_string(100000 + i)));
    }
    // The newcomer's stamp is earlier than all the others, yet it must not be the one to go.
    pending_.recordPendingProbe("10.0.0.2", kNow, plainAnnounce("cc600-agent-newcomer"));
    const auto entries = fileEntries();
    ASSERT_EQ(entries.size(), 32u);
    EXPECT_EQ(entries.back().device_id, "cc600-agent-newcomer");
    for (const PendingDevice& entry : entries) {
      EXPECT_NE(entry.device_id, "cc600-agent-" + std::to_string(100000 + first));
      if (entry.device_id != "cc600-agent-newcomer") {
        EXPECT_GE(entry.last_seen_at, kNow + 4 * 60);
      }
    }
  }
}

TEST_F(PendingDevicesTest, RemovalDropsOnlyThatTerminalAndADamagedFileReadsEmpty) {
  // The first probe below has to read this as an empty list and still store its entry.
  ASSERT_TRUE(files::writeFileAtomic(pending_.path(), "{not json", 0600));
  const DiscoveryAnnounce a = plainAnnounce("cc600-agent-removed");
  const DiscoveryAnnounce b = plainAnnounce("cc600-agent-staying");
  const PendingDevice entry = pending_.recordPendingProbe("10.0.0.1", kNow, a);
  pending_.recordPendingProbe("10.0.0.1", kNow, b);
  pending_.recordPendingProbe("10.0.0.2", kNow, a);  // same id, other address

  // Three entries are on file. Only the one matching id, address and boot goes, and the other two
  // keep their order.
  pending_.removePendingDevice(entry, kNow);
  const auto entries = fileEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].device_id, "cc600-agent-staying");
  EXPECT_EQ(entries[1].ip, "10.0.0.2");
  // The store has replaced the file several times since the test wrote it, so this checks the mode
  // of the store's own saves.
  EXPECT_EQ(std::filesystem::status(pending_.path()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace scanlume::terminals
