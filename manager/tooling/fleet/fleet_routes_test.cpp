/*
 * Drives the fleet routes against scripted central and connector services and checks the replies,
 * the cache file and the log. The fixture gives both services a default answer; a test then stops
 * one, changes its answer or swaps the cache. Several tests call the status route twice, because
 * the first call fills the cache that the second depends on.
 */
#include "manager/tooling/fleet/fleet_routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/files/files.h"
#include "internal/runtimecfg/manager_token.h"
#include "manager/tooling/fleet/credentials.h"
#include "manager/tooling/fleet/fleet_test_support.h"
#include "testing/fakecentral/manager_api.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;
using testing::FleetServicesTest;
using testing::kNow;

// Each credential's value contains "secret", so one search of a reply or of the cache shows
// whether any is left. The near-miss keys, such as "store_code" and "agent_token_set", hold other
// values and must stay. The first id stands for the same terminal as the connector's "R58N".
constexpr std::string_view kCentralFleet = R"({"ok":true,"enabled":true,"pending_count":2,
  "devices":[{"device_id":"cc600-agent-r58n","name":"Касса 1","token":"central-secret"},
             {"device_id":"mk500-01","device_type":"wince","online":true,
              "last_seen_at":1767200000,
              "device_token":"secret-1","Token":"secret-2","agent":{"token":"secret-3","seen":1},
              "bootstrap_code":"secret-4","agent_code":"secret-5","store_code":"lenina-42",
              "agent_version_code":3120,"agent_token_set":false,
              "history":[{"vnc_password":"secret-6"}]},
             {"device_id":"printer-1"}]})";

// Of the three elements only "R58N" is expected in a view: the kiosk is no Agent record, and 7 is
// no object.
std::string localDevices(std::int64_t lastSeen) {
  return R"({"ok":true,"devices":[{"device_id":"R58N","agent_version":"3.2","token":"local-secret",
    "last_seen_at":)" +
         std::to_string(lastSeen) + R"(},{"device_id":"kiosk-without-agent"}, 7]})";
}

// A missing or null "devices" gives an empty result just as [] does, so tests that must tell them
// apart read the member itself.
std::vector<std::string> ids(const json::Value& reply) {
  std::vector<std::string> ids;
  const json::Value* devices = reply.find("devices");
  if (devices == nullptr || !devices->isArray()) return ids;
  for (const json::Value& device : devices->asArray()) {
    ids.push_back(json::defaultText(device.find("device_id")));
  }
  return ids;
}

class FleetRoutesTest : public FleetServicesTest {
 protected:
  // The base class sets up first, then the answers are given to its services. The Agent was last
  // seen ten seconds before kNow, recent enough for the merge to call it online.
  void SetUp() override {
    FleetServicesTest::SetUp();
    central.answer("/api/connector/manager/fleet/status", 200, std::string(kCentralFleet));
    connector.answer("/api/local/devices", 200, localDevices(kNow - 10));
  }

  // Tests that use this helper also check the 200 and the absence of credentials, the fallback
  // replies included.
  json::Value status() {
    const auto reply = call(fleetStatusRoute(fleet), "GET");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << reply.body;
    return parsed(reply);
  }
};

TEST_F(FleetRoutesTest, TheCentralFleetIsMergedWithTheConnectorsAgentsAndCached) {
  // "printer-1" is expected although it is neither an Agent nor an MK500: the route merges the
  // central list as it came, without the filter of fetchCentralFleet.
  const json::Value reply = status();
  // The central object as it came, its device list merged: every central record stays, the
  // local Agent takes the central name, and no record carries its token.
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"R58N", "mk500-01", "printer-1"}));
  const json::Value& first = reply.find("devices")->asArray()[0];
  EXPECT_EQ(first.find("name")->asString(), "Касса 1");
  // Neither service sent "online" for this terminal; the merge worked it out from the time last
  // seen.
  EXPECT_EQ(json::write(*first.find("online")), "true");
  EXPECT_EQ(first.find("online_source")->asString(), "local_connector");
  EXPECT_EQ(reply.find("online_source")->asString(), "local_connector");
  EXPECT_EQ(json::write(*reply.find("pending_count")), "2");
  // Credentials go wherever they sit; what the page shows stays.
  const json::Object& mk500 = reply.find("devices")->asArray()[1].asObject();
  for (std::string_view key : {"device_token", "Token", "bootstrap_code", "agent_code"}) {
    EXPECT_FALSE(mk500.contains(key)) << key;
  }
  // An assertion, because the lines below dereference both finds. The containers stay and lose
  // only their credential members, which leaves an empty object in "history".
  ASSERT_TRUE(mk500.contains("agent") && mk500.contains("history"));
  EXPECT_EQ(json::write(*mk500.find("agent")), R"({"seen":1})");
  EXPECT_EQ(json::write(*mk500.find("history")), "[{}]");
  EXPECT_EQ(json::write(*mk500.find("store_code")), R"("lenina-42")");
  EXPECT_EQ(json::write(*mk500.find("agent_version_code")), "3120");
  EXPECT_EQ(json::write(*mk500.find("agent_token_set")), "false");

  // The cache holds the central object before the merge, less its credentials, for this user
  // only.
  struct stat info {};
  ASSERT_EQ(::stat(cache.path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string cached = files::readFile(cache.path()).value();
  EXPECT_EQ(cached.find("secret"), std::string::npos) << cached;
  // The expected value goes through the same stripping, so equality shows that the cache was saved
  // before the merge: the first device still has its central id and no "online_source".
  json::Value expected = json::parse(kCentralFleet).value();
  stripCredentials(expected);
  EXPECT_EQ(json::parse(cached).value(), expected);
  // Equality alone would not notice stripping that takes too much from both sides, so one plain
  // member is checked by itself.
  EXPECT_TRUE(expected.find("devices")->asArray()[1].asObject().contains("agent_version_code"));
  EXPECT_FALSE(fs::exists(cache.path().string() + ".new"));
}

TEST_F(FleetRoutesTest, WithTheConnectorDownTheCentralObjectPassesUnmerged) {
  connector.stop();
  const json::Value reply = status();
  // Unmerged, the first terminal keeps the central id instead of the connector's "R58N".
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"cc600-agent-r58n", "mk500-01", "printer-1"}));
  EXPECT_FALSE(reply.find("online_source"));
  EXPECT_FALSE(reply.find("devices")->asArray()[0].find("online_source"));
}

TEST_F(FleetRoutesTest, WithTheCentralServiceDownTheViewComesFromTheConnectorAndTheCache) {
  status();  // fills the cache
  central.stop();
  const json::Value reply = status();
  EXPECT_EQ(json::write(*reply.find("autonomous")), "true");
  // The fallback writes false where the central reply had true, so this tells the two apart.
  EXPECT_EQ(json::write(*reply.find("enabled")), "false");
  EXPECT_EQ(reply.find("version")->asString(), "9.3");
  // The reason names the central call, its credentials left out.
  const std::string reason = reply.find("central_error")->asString();
  EXPECT_NE(reason.find("manager_token=REDACTED"), std::string::npos) << reason;
  // The marker alone would not prove that the token is gone from the rest of the message, so the
  // token itself is searched for too.
  EXPECT_EQ(reason.find(runtimecfg::derivedManagerToken("conn-1")), std::string::npos) << reason;
  // "R58N" comes from the running connector, the other two from the cache, as does the name
  // checked below.
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"R58N", "mk500-01", "printer-1"}));
  const auto& devices = reply.find("devices")->asArray();
  EXPECT_EQ(devices[0].find("name")->asString(), "Касса 1");
  // The MK500 terminal was online when cached: it is held online.
  EXPECT_EQ(json::write(*devices[1].find("online")), "true");
  EXPECT_EQ(devices[1].find("online_source")->asString(), "last_known_server");

  // Both peers down: only the cached records; without a cache, none.
  connector.stop();
  // With no local record to merge with, the cached terminal appears under its central id again.
  EXPECT_EQ(ids(status()), (std::vector<std::string>{"cc600-agent-r58n", "mk500-01", "printer-1"}));
  cache.clear();
  const json::Value empty = status();
  // An empty list, not null: on this route a failed connector counts as one without terminals.
  EXPECT_EQ(json::write(*empty.find("devices")), "[]");
  EXPECT_EQ(json::write(*empty.find("autonomous")), "true");
}

TEST_F(FleetRoutesTest, AnInstallationDeletedOnTheServerClearsTheCache) {
  status();
  // A leftover of an unfinished write, which the clearing must remove along with the cache itself.
  std::ofstream(cache.path().string() + ".new") << "{";
  central.answer("/api/connector/manager/fleet/status", 403, R"({"detail":"store_not_found"})");
  const json::Value reply = status();
  // Compared as text, which also fixes the member order: the fallback's members first, then the
  // two appended ones.
  EXPECT_EQ(json::write(reply),
            R"({"ok":true,"enabled":false,"version":"9.3","devices":[],"pending_count":0,)"
            R"("autonomous":false,"deleted_on_server":true,"central_error":"store_not_found"})");
  EXPECT_FALSE(fs::exists(cache.path()));
  EXPECT_FALSE(fs::exists(cache.path().string() + ".new"));
}

// The fake central service forgetting the store: the client's failure is of kind gone, which
// alone makes the view "deleted on server"; an unreachable service leaves it autonomous.
TEST_F(FleetRoutesTest, TheCentralServiceForgettingTheStoreIsReadByItsKind) {
  auto fake = fakecentral::ManagerApi::start().value();
  const fakecentral::ManagerIdentity identity;
  // These replies give the fake's address and the identity's ids, so the central calls go to this
  // fake instead of the fixture's service.
  core.setReply("/api/status", 200,
                json::Value::object(
                    {{"ok", true},
                     {"connector", json::Value::object({{"central_url", fake->url()},
                                                        {"connector_id", identity.connectorID}})}}));
  core.setReply("/api/config", 200,
                json::Value::object({{"installation_id", identity.installationID},
                                     {"machine_id", identity.machineID}}));
  fake->devices().setDevices({json::Value::object({{"device_id", "mk500-01"}})});
  const json::Value served = status();
  // Only a central reply can say true here, since the fallback writes false; it shows that the
  // fake was reached and that a cache was saved.
  EXPECT_EQ(json::write(*served.find("enabled")), "true") << json::write(served);

  fake->devices().setMode(fakecentral::DevicesMode::unreachable);
  // The client is called directly to see the failure's kind. The route could not show it, as every
  // kind but gone ends in the autonomous view.
  auto down = clients.centralRequest("GET", "/api/connector/manager/fleet/status");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(ErrorKind::unavailable)) << down.error().message;
  EXPECT_EQ(json::write(*status().find("autonomous")), "true");
  // An outage must leave the cache alone, since the autonomous view is built from it.
  EXPECT_TRUE(fs::exists(cache.path()));

  fake->devices().setMode(fakecentral::DevicesMode::storeDeleted);
  auto gone = clients.centralRequest("GET", "/api/connector/manager/fleet/status");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::gone)) << gone.error().message;
  EXPECT_TRUE(isDeletedOnServer(gone.error()));
  const json::Value reply = status();
  EXPECT_EQ(json::write(*reply.find("deleted_on_server")), "true") << json::write(reply);
  EXPECT_EQ(reply.find("central_error")->asString(), "deleted_on_server");
  EXPECT_FALSE(fs::exists(cache.path()));
  // The same words in a failure of another kind say nothing of the store.
  EXPECT_FALSE(isDeletedOnServer(Error("deleted_on_server", ErrorKind::unavailable)));
}

TEST_F(FleetRoutesTest, ACacheThatCannotBeWrittenIsLoggedAndTheReplyGoesOn) {
  // The constructor only joins paths, so the folder's name can be taken by a regular file
  // afterwards; saving then fails because no folder can be made there.
  FleetCache blocked(dir.path() / "not-a-folder");
  std::ofstream(dir.path() / "not-a-folder") << "x";
  // Everything but the cache is the fixture's, so a failed write is the one difference from the
  // ordinary case. The route refers to this object, which lives until the test ends.
  FleetContext context{.connector = fleet.connector,
                       .central = fleet.central,
                       .cache = blocked,
                       .events = events,
                       .clock = clock};
  const auto reply = call(fleetStatusRoute(context), "GET");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(events.tail(4096).find("fleet cache write failed: "), std::string::npos);
}

TEST_F(FleetRoutesTest, TheClientUpdateCommandsAreRelayed) {
  const std::string start = "/api/connector/manager/fleet/client-update/start";
  // GET is refused before anything is relayed; the single request counted below confirms it.
  EXPECT_EQ(call(fleetClientUpdateRoute(fleet, start), "GET").body,
            "{\"ok\":false,\"error\":\"method not allowed\"}\n");

  central.answer(start, 200, R"({"ok":true,"campaign":"c-1"})");
  const auto relayed = call(fleetClientUpdateRoute(fleet, start), "POST");
  EXPECT_EQ(relayed.status, 200);
  EXPECT_EQ(relayed.body, "{\"ok\":true,\"campaign\":\"c-1\"}\n");
  ASSERT_EQ(central.received(start).size(), 1u);
  // The command carries an empty object as its body, not no body at all.
  EXPECT_EQ(json::write(central.received(start)[0].body), "{}");

  central.stop();
  const auto failed = call(fleetClientUpdateRoute(fleet, start), "POST");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body.find("secret"), std::string::npos) << failed.body;
  const json::Value reply = parsed(failed);
  EXPECT_EQ(json::write(*reply.find("ok")), "false");
  EXPECT_TRUE(reply.find("error")->asString().starts_with("центральный сервер недоступен: "));
  // The list holds the connector's Agent alone: the central failure counts as an empty list in
  // fleetAgents, and this route does not read the cache.
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"R58N"}));

  connector.stop();
  // With the connector down too there is no list to give, and null says so where [] would mean a
  // store without terminals.
  EXPECT_EQ(
      json::write(*parsed(call(fleetClientUpdateRoute(fleet, start), "POST")).find("devices")),
      "null");
}

}  // namespace
}  // namespace scanlume::manager
