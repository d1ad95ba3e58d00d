/*
 * Pins the probe's rules with hand-made facts, so no device, catalog or fleet is needed. Table
 * tests cover the prepared rule and the version comparison on their own; the later ones run whole
 * sets of facts through buildDeviceProbe, most of them starting from the cc600 helper and changing
 * just the facts that matter. The last two compare written JSON as text, so key order and empty
 * values count as well.
 */
#include "manager/tooling/probe/device_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/json/json.h"

namespace scanlume::manager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IsPrepared, FollowsTheRuleOfEachProfile) {
  // A agent, C client, R fleet record, S agent server URL, O device owner.
  struct Row {
    bool a, c, r, s, o;
    bool cc600, keyboard, other;
  };
  for (const Row& row : std::initializer_list<Row>{
           // a  c  r  s  o    cc600  keyboard other
           {0, 1, 1, 1, 1, false, false, false},  // no Agent: never prepared
           {1, 0, 0, 0, 0, false, false, false},
           {1, 0, 0, 0, 1, true, false, false},   // owner alone suffices on a cc600 only
           {1, 0, 1, 0, 0, true, false, false},   // fleet without the Client
           {1, 0, 0, 1, 0, false, false, false},  // server without the Client
           {1, 1, 0, 1, 0, true, true, true},
           {1, 1, 1, 0, 0, true, true, true},
           {1, 1, 0, 0, 1, true, false, true},  // keyboard ignores the owner
           {1, 1, 0, 0, 0, false, false, false},
       }) {
    // Filled by position: the row's order must match the field order of PreparedSigns. Swapping
    // two bool fields there would still compile and quietly test the wrong signs.
    const PreparedSigns signs{row.a, row.c, row.r, row.s, row.o};
    // Prints the five flags on failure, as the rows carry no names.
    const std::string name =
        ::testing::PrintToString(std::vector<bool>{row.a, row.c, row.r, row.s, row.o});
    EXPECT_EQ(isPrepared("cc600", signs), row.cc600) << name;
    EXPECT_EQ(isPrepared("android_keyboard", signs), row.keyboard) << name;
    // Stands for any profile without a rule of its own.
    EXPECT_EQ(isPrepared("zebra_tc", signs), row.other) << name;
  }
}

// The extra "mk500" target shows that a catalog entry outside the terminal's own apps is not
// listed, even when nothing is installed.
TEST(NeedsUpdate, ListsWhatIsMissingUnknownOrOlder) {
  const std::map<std::string, std::string> targets = {
      {"agent", "3.1"}, {"client", "2.10"}, {"droidvnc", "2.15.0"}, {"mk500", "1.0"}};
  struct Case {
    std::string_view name, profile;
    std::map<std::string, std::string> versions;
    std::map<std::string, std::string> targets;
    std::vector<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"all current",
            "cc600",
            {{"agent", "3.1"}, {"client", "2.10.1"}, {"droidvnc", "v2.15"}},
            targets,
            {}},
           {"numeric, not textual order",
            "cc600",
            {{"agent", "3.1"}, {"client", "2.9"}, {"droidvnc", "2.15.0"}},
            targets,
            {"client"}},
           {"nothing installed", "cc600", {}, targets, {"agent", "client", "droidvnc"}},
           {"keyboard never lists DroidVNC-NG",
            "android_keyboard",
            {},
            targets,
            {"agent", "client"}},
           {"a component the catalog lacks",
            "cc600",
            {{"agent", "9.9"}, {"client", "9.9"}, {"droidvnc", "9.9"}},
            {{"agent", "3.1"}, {"client", "2.10"}},
            {"droidvnc"}},
       }) {
    // The first case also shows that "v2.15" satisfies 2.15.0: the prefix and the missing last
    // part do not make it older.
    EXPECT_EQ(needsUpdate(c.profile, c.targets, c.versions), c.want) << c.name;
  }
}

// Nothing is installed, the Agent is silent and there is no fleet record; each test adds what it
// needs to this base.
ProbeFacts cc600() {
  return {.serial = "R52W",
          .profile = "cc600",
          .targets = {{"agent", "3.1"}, {"client", "2.0"}, {"droidvnc", "2.15"}}};
}

// The missing owner brings no warning here, because that one is kept for terminals already
// prepared.
TEST(BuildDeviceProbe, ATerminalWithoutTheAgentIsPreparedFromScratch) {
  ProbeFacts facts = cc600();
  facts.androidID = "a1b2c3";
  const DeviceProbe probe = buildDeviceProbe(facts);
  EXPECT_FALSE(probe.prepared);
  EXPECT_EQ(probe.mode, "prepare");
  EXPECT_EQ(probe.deviceID, "a1b2c3");
  EXPECT_THAT(probe.needsUpdate, ElementsAre("agent", "client", "droidvnc"));
  EXPECT_THAT(probe.warnings, IsEmpty());
  EXPECT_FALSE(probe.upToDate);
}

// Ownership alone makes a cc600 with the Agent prepared, so the mode is "update" although the
// Client still has to be installed. Prepared and up to date are separate answers.
TEST(BuildDeviceProbe, AnOwnerAgentWithoutClientIsUpdated) {
  ProbeFacts facts = cc600();
  facts.versions = {{"agent", "3.1"}, {"droidvnc", "2.15"}};
  facts.deviceOwner = true;
  const DeviceProbe probe = buildDeviceProbe(facts);
  EXPECT_TRUE(probe.prepared);
  EXPECT_EQ(probe.mode, "update");
  EXPECT_THAT(probe.needsUpdate, ElementsAre("client"));
  EXPECT_FALSE(probe.upToDate);
}

// All three versions match their targets, so "droidvnc" can be listed only through the set-up
// error. The fleet record makes the terminal prepared without an owner, which brings the second
// warning, and the unset token brings the third; ElementsAre fixes their order too.
TEST(BuildDeviceProbe, TheFleetNamesTheTerminalAndWarnsOfTheToken) {
  ProbeFacts facts = cc600();
  facts.versions = {{"agent", "3.1"}, {"client", "2.0"}, {"droidvnc", "2.15"}};
  facts.agentDeviceID = "  dev-7 ";
  facts.androidID = "a1b2c3";
  facts.agentName = " Касса 1 ";
  facts.fleetRecord = json::parse(R"({"name":" Вход ","online":true})").value();
  facts.vncSetupError = "DroidVNC не открыл порт 5900. Agent VNC=false. Журнал: ";
  const DeviceProbe probe = buildDeviceProbe(facts);
  EXPECT_EQ(probe.deviceID, "dev-7");
  EXPECT_EQ(probe.deviceName, "Вход");
  EXPECT_TRUE(probe.agentOnline);
  EXPECT_TRUE(probe.agentConfigured);
  EXPECT_THAT(probe.needsUpdate, ElementsAre("droidvnc"));
  EXPECT_THAT(probe.warnings, ElementsAre(*facts.vncSetupError, "Device Owner не подтверждён",
                                          "токен Agent будет восстановлен автоматически"));
}

// The first record has a null name and a textual "online"; the second has a blank name and no
// "online" at all. Both must fall back to the Agent's trimmed name and read as offline.
TEST(BuildDeviceProbe, AFleetRecordWithoutNameOrBooleanOnlineKeepsTheAgentsWord) {
  ProbeFacts facts = cc600();
  facts.agentName = " Касса 1 ";
  facts.agentTokenSet = true;
  for (std::string_view record : {R"({"name":null,"online":"true"})", R"({"name":"  "})"}) {
    facts.fleetRecord = json::parse(record).value();
    const DeviceProbe probe = buildDeviceProbe(facts);
    EXPECT_EQ(probe.deviceName, "Касса 1") << record;
    EXPECT_FALSE(probe.agentOnline) << record;
  }
}

// DroidVNC-NG 1.0 is older than its 2.15 target, yet the terminal is up to date, as this profile
// leaves that key out of the comparison. The server URL supplies the sign that, with the Agent and
// the Client, makes it prepared.
TEST(BuildDeviceProbe, AKeyboardTerminalNeverTouchesDroidVnc) {
  ProbeFacts facts = cc600();
  facts.profile = "android_keyboard";
  facts.versions = {{"agent", "3.1"}, {"client", "2.0"}, {"droidvnc", "1.0"}};
  facts.agentServerURL = "http://192.168.1.5:8096";
  EXPECT_FALSE(probeSetsUpDroidVnc(facts));
  const DeviceProbe probe = buildDeviceProbe(facts);
  EXPECT_TRUE(probe.prepared);
  EXPECT_TRUE(probe.upToDate);
  EXPECT_THAT(probe.warnings, IsEmpty());

  // The same facts under the other profile flip the answer, and removing the installed version
  // flips it back: both conditions are needed.
  facts.profile = "cc600";
  EXPECT_TRUE(probeSetsUpDroidVnc(facts));
  facts.versions.erase("droidvnc");
  EXPECT_FALSE(probeSetsUpDroidVnc(facts));
}

// Both maps are filled out of order to show the sorting. The owner makes the terminal prepared
// while "agent_configured" stays false, since that takes a fleet record or a server URL.
TEST(DeviceProbeJSON, WritesFourteenKeysSortedMapsAndEmptyLists) {
  ProbeFacts facts = cc600();
  facts.targets = {{"mk500", "1.0"}, {"agent", "3.1"}, {"client", "2.0"}, {"droidvnc", "2.15"}};
  facts.versions = {{"droidvnc", "2.15"}, {"client", "2.0"}, {"agent", "3.1"}};
  facts.deviceOwner = true;
  facts.agentTokenSet = true;
  EXPECT_EQ(json::write(deviceProbeJSON(buildDeviceProbe(facts))),
            R"({"serial":"R52W","device_id":"","device_name":"","prepared":true,)"
            R"("agent_configured":false,"token_set":true,"device_owner":true,"agent_online":false,)"
            R"("versions":{"agent":"3.1","client":"2.0","droidvnc":"2.15"},)"
            R"("targets":{"agent":"3.1","client":"2.0","droidvnc":"2.15","mk500":"1.0"},)"
            R"("needs_update":[],"warnings":[],"up_to_date":true,"mode":"update"})");
}

TEST(DeviceProbeJSON, VersionsAlwaysCarryTheThreeKeys) {
  // Default facts have an empty profile and no versions, yet the keys are there. The found value
  // belongs to the temporary JSON object, so it has to be written within this same expression.
  EXPECT_EQ(json::write(*deviceProbeJSON(buildDeviceProbe({})).find("versions")),
            R"({"agent":"","client":"","droidvnc":""})");
}

}  // namespace
}  // namespace scanlume::manager
