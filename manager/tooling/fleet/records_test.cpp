/*
 * Checks the record rules on small JSON texts against a fixed current time. Most tests send a
 * local and a central list through the fleet helper, which merges and then dedupes them as one
 * step, and look at single fields of the result. The matching, classifying and pairwise merge
 * rules are also called directly, with the internal marks written by hand where a case needs them.
 */
#include "manager/tooling/fleet/records.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace scanlume::manager {
namespace {

// Ages in the cases count back from this second, so a presence of 1767225511 is 89 seconds old.
constexpr std::int64_t kTestNow = 1767225600;

// The text must hold one JSON object, since the parsed value is taken as an object without a
// check.
DeviceRecord record(std::string_view text) {
  return json::parse(text).value().asObject();
}

// Wraps the array as a reply's "devices" list, so the lists in these tests also pass through
// deviceRecords.
std::vector<DeviceRecord> records(std::string_view text) {
  return deviceRecords(json::Value::object({{"devices", json::parse(text).value()}}));
}

// Serves the failure messages, which show the whole list when a count is wrong.
std::string written(const std::vector<DeviceRecord>& list) {
  json::Array array;
  for (const DeviceRecord& r : list) array.emplace_back(r);
  return json::write(json::Value(std::move(array)));
}

// The fleet as the view lists it: local and central merged, then one record per terminal.
std::vector<DeviceRecord> fleet(std::string_view local, std::string_view central) {
  return dedupeRecords(mergeLocalAndCentral(records(local), records(central), kTestNow), kTestNow);
}

TEST(FleetRecordTest, ALocalTerminalIsOnlineForLessThan90SecondsAfterItsLastPresence) {
  // The first two cases sit on either side of the limit: 89 seconds is online, 90 is not. The last
  // one reaches an online age of 3600 from 1767225600 - 1767222000, after the start in
  // milliseconds has been skipped.
  const struct {
    std::string local;
    std::string expected;
  } cases[] = {
      {R"({"device_id":"a","last_seen_at":1767225511})",
       R"({"device_id":"a","last_seen_at":1767225511,"online":true,"age_sec":89,)"
       R"("online_age_sec":89,"online_source":"local_connector"})"},
      {R"({"device_id":"a","last_seen_at":1767225510})",
       R"({"device_id":"a","last_seen_at":1767225510,"online":false,"age_sec":90,)"
       R"("online_age_sec":90,"online_source":"local_connector"})"},
      // Only a thirteen-digit presence: milliseconds, divided and rounded down.
      {R"({"device_id":"a","client_seen_at":1767225590999,"agent_seen_at":1767225599})",
       R"({"device_id":"a","client_seen_at":1767225590999,"agent_seen_at":1767225599,)"
       R"("last_seen_at":1767225590,"online":true,"age_sec":10,"online_age_sec":10,)"
       R"("online_source":"local_connector"})"},
      // No presence at all: offline without an age, whatever it says of itself.
      {R"({"device_id":"a","online":true,"age_sec":3})",
       R"({"device_id":"a","online":false,"last_seen_at":0,"online_age_sec":0,)"
       R"("online_source":"local_connector"})"},
      // A presence five minutes or more ahead of now was stored under a clock that ran ahead:
      // not online; one a step of the clock ahead counts as now.
      {R"({"device_id":"a","last_seen_at":1767225900})",
       R"({"device_id":"a","last_seen_at":1767225900,"online":false,"age_sec":0,)"
       R"("online_age_sec":0,"online_source":"local_connector"})"},
      {R"({"device_id":"a","last_seen_at":1767225700})",
       R"({"device_id":"a","last_seen_at":1767225700,"online":true,"age_sec":0,)"
       R"("online_age_sec":0,"online_source":"local_connector"})"},
      // Online since a time in seconds; one in milliseconds lies ahead and is passed over.
      {R"({"device_id":"a","last_seen":"1767225590","transport_online_since_at":1767225000000,)"
       R"("online_since_at":1767222000})",
       R"({"device_id":"a","last_seen":"1767225590","transport_online_since_at":1767225000000,)"
       R"("online_since_at":1767222000,"last_seen_at":1767225590,"online":true,"age_sec":10,)"
       R"("online_age_sec":3600,"online_source":"local_connector"})"},
  };
  for (const auto& c : cases) {
    // With no central list nothing is filled in or merged, so the result shows what the local pass
    // alone writes.
    auto listed = fleet("[" + c.local + "]", "[]");
    ASSERT_EQ(listed.size(), 1u);
    DeviceRecord expected = record(c.expected);
    // Keys the merge of one record adds are compared by value, not by place.
    for (const auto& member : listed[0]) {
      // A key the case does not expect is compared with the text "<absent>", so the failure names
      // the key and shows its value.
      EXPECT_EQ(json::write(member.value),
                json::write(expected.find(member.key) ? *expected.find(member.key)
                                                      : json::Value("<absent>")))
          << c.local << " key " << member.key;
    }
    // The loop walks only the keys that were produced. Equal sizes close the gap, since an
    // expected key that is missing would otherwise go unnoticed.
    EXPECT_EQ(listed[0].size(), expected.size()) << written(listed);
  }
}

TEST(FleetRecordTest, ACentralOnlyTerminalWithoutPresenceKeepsItsOwnOnlineFlag) {
  // Neither record has a presence time, so the fallback flag decides. The second one's flag is the
  // text "true", not a boolean, and counts as unset.
  const auto listed = fleet("[]",
                            R"([{"device_id":"cc600-agent-a","online":true},
                                {"device_id":"cc600-agent-b","online":"true"}])");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(json::write(*listed[0].find("online")), "true");
  EXPECT_EQ(json::write(*listed[1].find("online")), "false");
  EXPECT_EQ(listed[0].find("online_source")->asString(), "central_server");
  // An age needs a presence to count from, so the key stays out even though the terminal is
  // online.
  EXPECT_FALSE(listed[0].contains("age_sec"));
}

TEST(FleetRecordTest, OneHardwareIDMakesOneTerminalWithTheCentralName) {
  // The hardware ids differ in case and in a trailing space, which the comparison removes. The
  // local app_version is a single space, so it counts as blank and gives way to the central "2.4".
  const auto listed = fleet(
      R"([{"device_id":"dev-1","hardware_id":"R58N","name":"local","app_version":" ",
           "last_seen_at":1767225590,"token":"t"}])",
      R"([{"device_id":"cc600-agent-r58n","hardware_id":"r58n ","name":"Касса 2",
           "app_version":"2.4","ip":"10.0.0.7","client_seen_at":1767225595}])");
  ASSERT_EQ(listed.size(), 1u) << written(listed);
  const DeviceRecord& r = listed[0];
  // The local record is the base of the result, so its id stays although the name comes from the
  // central one.
  EXPECT_EQ(r.find("device_id")->asString(), "dev-1");
  EXPECT_EQ(r.find("name")->asString(), "Касса 2");
  EXPECT_EQ(r.find("app_version")->asString(), "2.4");
  EXPECT_EQ(r.find("ip")->asString(), "10.0.0.7");
  // The local side has no client_seen_at, which reads as 0, so the central time is the larger.
  EXPECT_EQ(json::write(*r.find("client_seen_at")), "1767225595");
  EXPECT_EQ(r.find("online_source")->asString(), "local_connector");
  // No rule names this key; it survives because records are copied whole.
  EXPECT_EQ(r.find("token")->asString(), "t");
  EXPECT_FALSE(r.contains("_local_authoritative"));
  EXPECT_FALSE(r.contains("_autonomous_hold_online"));
}

TEST(FleetRecordTest, TerminalIdsMatchByTheSharedRuleAndNeverWhenBlank) {
  // The address cases show when "ip" may join two records: two different ids keep them apart, one
  // missing id lets the address decide, and an empty address joins nothing. The "<nil>" case
  // guards against text that looks like a printed null.
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {R"({"device_id":"cc600-agent-r58n"})", R"({"device_id":"R58N"})", true},
      {R"({"device_id":"cc600-agent-r58n"})", R"({"device_id":"agent-r58"})", false},
      {R"({"device_id":""})", R"({"device_id":""})", false},
      {R"({"device_id":null})", R"({"device_id":null})", false},
      {R"({})", R"({})", false},
      {R"({"hardware_id":"<nil>"})", R"({"hardware_id":"<nil>"})", false},
      {R"({"device_id":"a","ip":"10.0.0.7"})", R"({"device_id":"b","ip":"10.0.0.7"})", false},
      {R"({"device_id":"a","ip":"10.0.0.7"})", R"({"ip":" 10.0.0.7 "})", true},
      {R"({"device_id":null,"ip":"10.0.0.7"})", R"({"device_id":"b","ip":"10.0.0.7"})", true},
      {R"({"device_id":"a","ip":""})", R"({"ip":""})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameDeviceRecord(record(c.a), record(c.b)), c.same) << c.a << " " << c.b;
  }
}

TEST(FleetRecordTest, CachedRecordsAreHeldOnlineOnlyForMk500Terminals) {
  std::vector<DeviceRecord> cached = records(
      R"([{"device_id":"mk500-01","device_type":"wince","online":true,"last_seen_at":1767200000},
          {"device_id":"cc600-agent-x","online":true,"last_seen_at":1767200000}])");
  // The mark must be set before the merge. Both presences are 25600 seconds old, so without it the
  // MK500 terminal would turn offline just like the agent.
  holdCachedMk500Online(cached);
  const auto listed = dedupeRecords(mergeLocalAndCentral({}, cached, kTestNow), kTestNow);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(json::write(*listed[0].find("online")), "true");
  EXPECT_EQ(listed[0].find("online_source")->asString(), "last_known_server");
  // The agent was online in the cached data too, but it gets no mark, so its old presence decides.
  EXPECT_EQ(json::write(*listed[1].find("online")), "false");
  EXPECT_EQ(listed[1].find("online_source")->asString(), "central_server");
  EXPECT_FALSE(listed[0].contains("_autonomous_hold_online"));
}

TEST(FleetRecordTest, DuplicatesMergeIntoTheFirstPlaceWithTheRightPrimaryAndName) {
  // Two central-only records of one terminal with the same presence: the earlier is primary,
  // the later names it and fills what the first lacks.
  auto listed = fleet("[]",
                      R"([{"device_id":"mk500-7","name":"old","last_seen_at":1767225500},
                          {"device_id":"x"},
                          {"device_id":"MK500-7","name":"new","ip":"10.0.0.9",
                           "last_seen_at":1767225500,"app_version":"1.2"}])");
  ASSERT_EQ(listed.size(), 2u) << written(listed);
  // Equal presences make the earlier record primary, so its spelling of the id is kept; the ids
  // match without regard to case.
  EXPECT_EQ(listed[0].find("device_id")->asString(), "mk500-7");
  EXPECT_EQ(listed[0].find("name")->asString(), "new");
  EXPECT_EQ(listed[0].find("ip")->asString(), "10.0.0.9");
  EXPECT_EQ(listed[0].find("app_version")->asString(), "1.2");
  // The unrelated record between the two duplicates keeps its place after them, as the merge
  // happens in the first one's slot.
  EXPECT_EQ(listed[1].find("device_id")->asString(), "x");

  // A local record joining a central one already listed becomes primary, yet the central name
  // stays; the newest presence decides the online state.
  const DeviceRecord central = record(
      R"({"device_id":"cc600-agent-r1","name":"central","_local_authoritative":false,
          "last_seen_at":1767225590,"agent_boot_id":"b1"})");
  const DeviceRecord local = record(
      R"({"device_id":"r1","name":"local","_local_authoritative":true,"last_seen_at":1767225000,
          "agent_boot_id":""})");
  // The local record is 600 seconds old and the central one 10, yet the local one leads because
  // only it carries the local mark. Its empty agent_boot_id is then filled from the central
  // record.
  const DeviceRecord merged = mergeRecords(central, local, kTestNow);
  EXPECT_EQ(merged.find("device_id")->asString(), "r1");
  EXPECT_EQ(merged.find("name")->asString(), "central");
  EXPECT_EQ(merged.find("agent_boot_id")->asString(), "b1");
  // The online state comes from the later of the two presences, 1767225590, and not from the
  // primary record's own.
  EXPECT_EQ(json::write(*merged.find("online")), "true");
  EXPECT_EQ(json::write(*merged.find("age_sec")), "10");
  // Two local records: the name of the one that is not primary.
  const DeviceRecord otherLocal = record(
      R"({"device_id":"R1","name":"second","_local_authoritative":true,"last_seen_at":1767225599})");
  // The second record is newer and so primary, which leaves the name to the older one.
  EXPECT_EQ(mergeRecords(local, otherLocal, kTestNow).find("name")->asString(), "local");
}

TEST(FleetRecordTest, AgentAndMk500RecordsAreToldApart) {
  // Most cases carry a single sign, so a broken rule shows up by itself. A null agent_version
  // prints as "<nil>" and must not make an agent, and mixed case and a leading space must not hide
  // one.
  const struct {
    std::string text;
    bool agent;
    bool mk500;
  } cases[] = {
      {R"({"agent_version":"3.2"})", true, false},
      {R"({"agent_version":null})", false, false},
      {R"({"device_id":"com.Scanlume.Agent-1"})", true, false},
      {R"({"device_id":" Agent-7"})", true, false},
      {R"({"device_type":"ANDROID_AGENT"})", true, false},
      {R"({"device_type":"wince"})", false, true},
      {R"({"device_type":"MK500"})", false, true},
      {R"({"device_id":"store-mk500-3"})", false, true},
      {R"({"device_id":"kiosk"})", false, false},
  };
  // Both predicates run on every text, so a sign of one kind that also triggers the other is
  // caught.
  for (const auto& c : cases) {
    EXPECT_EQ(isAgentRecord(record(c.text)), c.agent) << c.text;
    EXPECT_EQ(isMk500Record(record(c.text)), c.mk500) << c.text;
  }
}

}  // namespace
}  // namespace scanlume::manager
