#include "cmd/connector/terminals/device_record.h"

#include <gtest/gtest.h>

#include "cmd/connector/terminals/discovery_announce.h"
#include "cmd/connector/terminals/network_code.h"
#include "cmd/connector/terminals/text_fields.h"

namespace scanlume::terminals {
namespace {

TEST(DeviceIDMatches, FoldsCaseAndSpacesAndTheDashRule) {
  struct Case {
    std::string_view a, b;
    bool loose, exact;
  };
  const Case cases[] = {
      {"cc600-agent-1", "CC600-AGENT-1", true, false},
      {"agent-1", "cc600-agent-1", true, true},
      {"store1-cc600-agent-7f3a", " CC600-Agent-7F3A ", true, false},
      {"store-cc600-agent-1", "cc600-agent-1", true, true},
      {"1", "cc600-agent-11", false, false},
      {"cc600-agent-11", "1", false, false},
      {"", "", false, false},
      {"  ", "x", false, false},
      // A blank stored id would otherwise match every request id that ends with "-".
      {"", "abc-", false, false},
      {"abc", "abc", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deviceIDMatches(c.a, c.b), c.loose) << c.a << " / " << c.b;
    EXPECT_EQ(deviceIDMatchesExactly(c.a, c.b), c.exact) << c.a << " / " << c.b;
  }
}

TEST(Presence, NinetySecondsKeepTheStreakNinetyOneStartANewOne) {
  struct Case {
    std::int64_t onlineSince, lastSeen, now, wantOnlineSince;
  };
  const Case cases[] = {
      {1000, 2000, 2090, 1000},  // exactly 90 s: same streak
      {1000, 2000, 2091, 2091},  // 91 s: new streak
      {0, 2000, 2010, 2010},     // no streak yet
      {1000, 0, 2010, 2010},     // never seen
      // Stored under a clock that ran ahead, then set back: the gap cannot be told.
      {1000, 9000, 2010, 2010},  // last contact ahead
      {9000, 2000, 2010, 2010},  // streak ahead of the last contact and of now
      // A step back of the clock smaller than the tolerance: the streak goes on.
      {1000, 2005, 2000, 1000},  // last contact 5 s ahead
      {2003, 2003, 2000, 2003},  // a streak that began 3 s ahead
      {1000, 2299, 2000, 1000},  // the largest step forgiven
      {1000, 2300, 2000, 2000},  // and the smallest that is not
  };
  for (const Case& c : cases) {
    DeviceRecord record;
    record.online_since_at = c.onlineSince;
    record.last_seen_at = c.lastSeen;
    recordContact(record, c.now);
    EXPECT_EQ(record.online_since_at, c.wantOnlineSince) << c.now;
    EXPECT_EQ(record.last_seen_at, c.now);
  }
}

DeviceRecord agent(std::string id, std::int64_t seen) {
  DeviceRecord record;
  record.device_id = std::move(id);
  record.agent_version = "3.1";
  record.last_seen_at = seen;
  return record;
}

DeviceRecord client(std::string id, std::int64_t seen) {
  DeviceRecord record;
  record.device_id = std::move(id);
  record.device_type = "cc600";
  record.last_seen_at = seen;
  return record;
}

TEST(MergeDevice, ChoosesThePrimaryByPresenceThenAgentness) {
  struct Case {
    DeviceRecord kept, newcomer;
    std::string wantPrimary;  // its app_version marks it
  };
  auto mark = [](DeviceRecord record, std::string mark) {
    record.app_version = std::move(mark);
    return record;
  };
  const Case cases[] = {
      {mark(agent("a", 1000), "kept"), mark(client("c", 2000), "new"), "new"},
      {mark(client("c", 2000), "kept"), mark(agent("a", 1000), "new"), "new"},
      {mark(agent("a", 2000), "kept"), mark(client("c", 1000), "new"), "kept"},
      {mark(agent("a", 1000), "kept"), mark(client("c", 1000), "new"), "kept"},
      {mark(client("c", 1000), "kept"), mark(agent("a", 1000), "new"), "new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeDevice(c.kept, c.newcomer).app_version, c.wantPrimary);
  }
}

TEST(MergeDevice, FillsGapsFromTheSecondaryRecord) {
  DeviceRecord primary = client("store-7", 2000);
  primary.online_since_at = 1500;
  primary.name = "Касса";
  DeviceRecord secondary = agent("cc600-agent-7", 1000);
  secondary.token = "tok";
  secondary.hardware_id = "HW";
  secondary.online_since_at = 900;
  secondary.agent_seen_at = 1200;
  secondary.vnc_status = "running";
  secondary.name = "Other";
  secondary.name_updated_at_ms = 5;
  secondary.name_dirty = true;
  secondary.activated_at = 700;
  secondary.established_at = 800;

  // The agent record is the newcomer but has the lower presence: the client record leads.
  const DeviceRecord merged = mergeDevice(primary, secondary);
  EXPECT_EQ(merged.token, "tok");
  EXPECT_EQ(merged.hardware_id, "HW");
  EXPECT_EQ(merged.device_id, "cc600-agent-7");  // an agent id wins over another id
  EXPECT_EQ(merged.name, "Other");               // the later-named record's name, all three
  EXPECT_TRUE(merged.name_dirty);
  EXPECT_EQ(merged.online_since_at, 900);  // the earlier positive streak
  EXPECT_EQ(merged.last_seen_at, 2000);
  EXPECT_EQ(merged.agent_seen_at, 1200);
  EXPECT_EQ(merged.vnc_status, "running");
  EXPECT_EQ(merged.agent_version, "3.1");
  EXPECT_EQ(merged.activated_at, 700);    // a terminal the manager registered stays registered
  EXPECT_EQ(merged.established_at, 800);  // and one known at work stays known
}

TEST(DedupeDevices, FoldsRecordsOfOneTerminal) {
  struct Case {
    std::string name;
    std::vector<DeviceRecord> input;
    std::size_t wantCount;
  };
  DeviceRecord tokenA = client("id-a", 1000);
  tokenA.token = "same";
  DeviceRecord tokenB = client("id-b", 2000);
  tokenB.token = "same";

  DeviceRecord hwA = client("one", 1);
  hwA.hardware_id = "SERIAL-1";
  DeviceRecord hwB = client("two", 2);
  hwB.hardware_id = " serial-1 ";

  DeviceRecord anonymous;
  anonymous.token = "t-anon";
  anonymous.ip = "10.0.0.5";
  DeviceRecord identified = client("named", 5);
  identified.ip = "10.0.0.5";

  DeviceRecord plainA = client("x1", 1);
  plainA.token = "t1";
  plainA.ip = "10.0.0.9";
  plainA.name = "Kiosk";
  DeviceRecord plainB = client("x2", 1);
  plainB.token = "t2";
  plainB.ip = "10.0.0.9";
  plainB.name = "KIOSK ";
  DeviceRecord agentB = plainB;
  agentB.agent_version = "3.1";
  DeviceRecord otherName = agentB;
  otherName.name = "Another";

  DeviceRecord empty;
  empty.name = "no id, no token";

  const Case cases[] = {
      {"same token", {tokenA, tokenB}, 1},
      {"same hardware id in other case", {hwA, hwB}, 1},
      {"anonymous and identified on one address", {anonymous, identified}, 1},
      {"same address and name, neither an agent", {plainA, plainB}, 2},
      {"same address and name, one an agent", {plainA, agentB}, 1},
      {"same address, different names", {plainA, otherName}, 2},
      {"no id and no token", {empty}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dedupeDevices(c.input).size(), c.wantCount) << c.name;
  }
  // The later presence provides the keys.
  EXPECT_EQ(dedupeDevices({tokenA, tokenB}).front().device_id, "id-b");
}

TEST(PresentAgents, CountsEveryKindOfContactUpTo120Seconds) {
  DeviceRecord transportOnly;
  transportOnly.device_id = "cc600-agent-9";
  transportOnly.transport_seen_at = 1000;
  DeviceRecord notAnAgent = client("mk500-1", 1000);
  const std::vector<DeviceRecord> list{transportOnly, notAnAgent};
  EXPECT_EQ(presentAgents(list, 1100).size(), 1u);
  EXPECT_EQ(presentAgents(list, 1120).size(), 1u);
  EXPECT_EQ(presentAgents(list, 1121).size(), 0u);
}

TEST(DecodeDeviceRecord, AValueOfTheWrongKindCostsOnlyItsField) {
  auto value = json::parse(
      R"({"token":"t","last_seen_at":"soon","name":7,"DEVICE_ID":"cc600-agent-1","vnc_active":true})");
  ASSERT_TRUE(value);
  const DeviceRecord record = decodeDeviceRecord(*value);
  EXPECT_EQ(record.token, "t");
  EXPECT_EQ(record.last_seen_at, 0);
  EXPECT_EQ(record.name, "");
  EXPECT_EQ(record.device_id, "cc600-agent-1");
  EXPECT_TRUE(record.vnc_active);
}

TEST(DiscoveryAnnounce, AbsentKeysReadAsEmpty) {
  auto value = json::parse(R"({"device_id":"cc600-agent-1","Agent_Version":"3.1","extra":1})");
  ASSERT_TRUE(value);
  auto announce = json::decode<DiscoveryAnnounce>(*value);
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->device_id, "cc600-agent-1");
  EXPECT_EQ(announce->agent_version, "3.1");
  EXPECT_EQ(announce->agent_version_code, 0);
  EXPECT_FALSE(announce->token_set);
}

TEST(TextFields, FirstNonEmptyAndCleanField) {
  EXPECT_EQ(firstNonEmpty("  new ", "old"), "new");
  EXPECT_EQ(firstNonEmpty("   ", " old "), " old ");
  EXPECT_EQ(cleanField("\tpla\ny\x7f", 80), "play");
  EXPECT_EQ(cleanField(std::string(40, 'k'), 32), std::string(32, 'k'));
  EXPECT_EQ(cleanField("абв", 3), "а\xd0");  // cut inside a character, as the log has it
}

TEST(NetworkCode, WorksUntilItsLastSecondWithTheRightTokenOnly) {
  DeviceRecord record = agent("cc600-agent-5", 1);
  record.token = "token-1";
  record.network_auth_code_mac = networkCodeMAC("token-1", " cc600-agent-5 ", "123456");
  record.network_auth_code_until = 1000;
  EXPECT_EQ(record.network_auth_code_mac.size(), 43u);
  EXPECT_TRUE(verifyNetworkCode(" 123456 ", 1000, record));
  EXPECT_FALSE(verifyNetworkCode("123456", 1001, record));
  EXPECT_FALSE(verifyNetworkCode("123457", 1000, record));
  record.token = "token-2";  // a new token voids the old code
  EXPECT_FALSE(verifyNetworkCode("123456", 1000, record));
}

}  // namespace
}  // namespace scanlume::terminals
