/*
 * Runs the source routes in a started core against a fake delivery service and a fake central
 * service. The tests check the reply, the calls that reached the services, the configuration left
 * on disk and the connector restarts. source_owner decides which service is the owner; the other
 * one is the mirror. The delivery service can be reached only after bind() has written the binding
 * file, so tests that leave it out show the unbound case. A configuration saved after start()
 * still counts, because the routes load it anew for each request. A manual clock makes the stamps
 * of edits exact.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "cmd/manager-core/front/test_support.h"
#include "cmd/manager-core/shared/central_manager.h"
#include "cmd/manager-core/source/source_exchange.h"
#include "internal/catalogdb/catalog_store.h"
#include "internal/clock/manual_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/log/log.h"
#include "internal/managerstore/managerstore.h"
#include "internal/runtimecfg/store.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakedelivery/source.h"

namespace scanlume::managercore {
namespace {

using runtimecfg::RuntimeConfig;
using testing::Call;

// 2024-01-01T00:00:00Z, the manual clock's start, in Unix milliseconds.
constexpr std::int64_t kNowMs = 1704067200000;

class SourceRoutesTest : public testing::CoreTest {
 protected:
  // The core is not started here, so that a test can first lay down its configuration, binding
  // file or catalog.
  void SetUp() override {
    CoreTest::SetUp();
    delivery_ = fakedelivery::Service::start().value();
    copy_ = std::make_shared<fakedelivery::SourceCopy>();
    fakedelivery::serveSource(*delivery_, copy_);
    central_ = fakecentral::ManagerApi::start().value();
  }

  void start() { startCore(CoreOptions{.clock = &clock_}); }

  // A store whose source the delivery service owns, edited locally at revision 3.
  static RuntimeConfig deliveryOwned() {
    RuntimeConfig config = runtimecfg::DefaultConfig();
    config.installation_id = "inst-1";
    config.machine_id = "machine-1";
    config.source_owner = "delivery";
    config.source_connection_mode = "pg";
    config.source_configuration = "retail";
    config.pg_host = "local-db";
    config.pg_password = "local-secret";
    config.source_revision = 3;
    // Far behind the manual clock, so an edit made in a test is stamped with the clock's time.
    // Owner copies stamped 900 are older than this one, those stamped 2000 newer.
    config.source_updated_at_ms = 1000;
    return config;
  }

  // The same store with the central service as the owner, activated there as connector conn-1.
  RuntimeConfig centralOwned() const {
    RuntimeConfig config = deliveryOwned();
    config.source_owner = "scanlume";
    // The spaces round the connector id below must be gone by the time of a call: the query
    // expected later has connector_id=conn-1.
    config.server_url = central_->url() + "/";
    config.installation_token = "tok";
    config.bundle.payload.connector_id = " conn-1 ";
    return config;
  }

  // A failed ASSERT leaves only this helper; the test is marked as failed but runs on.
  void save(const RuntimeConfig& config) { ASSERT_TRUE(configStore_.save(config)); }
  // Reads the stored file and not the core's memory, so it shows what a save really wrote.
  RuntimeConfig onDisk() { return configStore_.load().value(); }

  // Writes the file that ties the store to the fake delivery service. Id and token are taken from
  // the service's own options, so that its calls are accepted.
  void bind() {
    const auto& options = delivery_->options();
    put("corvel-delivery-binding.json",
        json::write(json::Value::object({{"active", true},
                                         {"server_url", delivery_->url() + "/"},
                                         {"installation_id", options.installationId},
                                         {"installation_token", options.token},
                                         {"configuration_type", "retail"},
                                         {"extensions_url", delivery_->url() + "/ext"}})));
  }

  // Copies the matching lines under the lock, since the core may log from another thread while a
  // test looks.
  std::vector<std::string> logged(std::string_view part) {
    std::lock_guard lock(linesMu_);
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  clock::ManualClock clock_;
  std::unique_ptr<fakedelivery::Service> delivery_;
  // Shared with the service's handler: a test sets the owner's copy through it and reads back what
  // a push or a mirror call left there.
  std::shared_ptr<fakedelivery::SourceCopy> copy_;
  std::unique_ptr<fakecentral::ManagerApi> central_;
  std::mutex linesMu_;
  std::vector<std::string> lines_;
  // Declared after the mutex and the lines that its callback uses. Members are destroyed in
  // reverse order, so the sink goes before them.
  log::ScopedSink sink_{[this](std::string_view line) {
    std::lock_guard lock(linesMu_);
    lines_.emplace_back(line);
  }};
};

// Without bind() the owner cannot be reached. The pull fails before a call is made, and the page
// still gets 200 with its local settings and the reason.
TEST_F(SourceRoutesTest, AnUnboundDeliveryOwnerSyncsNothingAndSaysWhy) {
  save(deliveryOwned());
  // The raw text is kept so that the comparison below notices a rewrite of the file, even one that
  // changes no setting.
  const std::string before = DataDirTest::get("config.json");
  start();
  const auto response = CoreTest::get("/api/source");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value reply = testing::bodyOf(response);
  EXPECT_EQ(*reply.find("central_sync"), json::Value(false));
  EXPECT_EQ(*reply.find("sync_warning"), json::Value("delivery_not_bound"));
  EXPECT_EQ(*reply.find("source_revision"), json::Value(3));
  EXPECT_EQ(*reply.find("connection_mode"), json::Value("pg"));
  EXPECT_EQ(DataDirTest::get("config.json"), before);
  EXPECT_TRUE(delivery_->calls().empty());
  // A failed exchange also holds back the mirror, so not even a deferred mirror is logged.
  EXPECT_TRUE(logged("mirror").empty());
  EXPECT_EQ(restarts(), 0);
}

// Each row spoils one value of an otherwise working set. A single space counts as missing, and a
// missing connector id has a warning of its own.
TEST_F(SourceRoutesTest, TheCentralOwnerNeedsAnActivatedInstallationWithAConnectorID) {
  const struct {
    std::string server, token, connector, warning;
  } cases[] = {
      {" ", "tok", "conn-1", "manager_not_activated"},
      {central_->url(), " ", "conn-1", "manager_not_activated"},
      {central_->url(), "tok", " ", "manager_connector_id_missing"},
      {central_->url(), "tok", "conn-2", "connector not found"},
  };
  // One core serves all rows, since each request reads the configuration saved just before it.
  start();
  for (const auto& c : cases) {
    RuntimeConfig config = centralOwned();
    config.server_url = c.server;
    config.installation_token = c.token;
    config.bundle.payload.connector_id = c.connector;
    save(config);
    const auto response = CoreTest::get("/api/source");
    ASSERT_EQ(response.status, 200) << response.body;
    const json::Value reply = testing::bodyOf(response);
    EXPECT_EQ(*reply.find("central_sync"), json::Value(false));
    EXPECT_EQ(*reply.find("sync_warning"), json::Value(c.warning)) << c.connector;
  }
}

// The central copy starts at revision 7 with stamp 900. The edit is stamped with the clock's time,
// which is later, so it is taken and the revision becomes 8.
TEST_F(SourceRoutesTest, AnEditReachesTheCentralOwnerOnceWithTheManagerToken) {
  central_->source().set(json::Object{{"pg_host", "their-db"}}, 7, 900);
  save(centralOwned());
  start();
  const auto response = post("/api/source", R"({"pg_user":"reader"})");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(*testing::bodyOf(response).find("central_sync"), json::Value(true));
  const std::string token = managerReadToken(centralOwned());
  // The token is derived from the trimmed connector id, "conn-1", and does not depend on the
  // installation token.
  EXPECT_EQ(token, crypto::sha256Hex("scanlume-manager-v1conn-1"));

  const auto calls = central_->source().calls();
  // A single call: the edit is pushed straight away, with no pull before it to learn the owner's
  // state.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(
      calls[0].rawQuery,
      "connector_id=conn-1&installation_id=inst-1&machine_id=machine-1&manager_token=" + token);
  // The manager token travels in the query, and the Authorization header stays empty.
  EXPECT_EQ(calls[0].authorization, "");
  // The central service is sent no revision to compare, since it goes by the time of the edit. The
  // delivery service does get one.
  EXPECT_EQ(calls[0].json.find("expected_revision"), nullptr);
  EXPECT_EQ(*calls[0].json.find("force"), json::Value(false));
  EXPECT_EQ(central_->source().revision(), 8);
  EXPECT_EQ(*central_->source().source().find("pg_user"), json::Value("reader"));

  const RuntimeConfig after = onDisk();
  EXPECT_EQ(after.source_revision, 8);
  EXPECT_FALSE(after.source_dirty);
  // The central copy had "their-db". A taken push leaves the local value in place, though the edit
  // itself named only pg_user.
  EXPECT_EQ(after.pg_host, "local-db");
  EXPECT_EQ(restarts(1), 1);
}

// Each row is one GET against freshly set copies. With a local stamp of 3000 against 2000 the push
// is taken and revision 5 becomes 6. With 1000 against 2000 the same POST loses, and its reply
// brings the central copy, which is adopted at revision 5.
TEST_F(SourceRoutesTest, TheCentralOwnersCopyAgainstTheLocalOne) {
  // The local copy stands at revision 3 with pg_host "local-db" and configuration "retail"; the
  // central copy names "their-db" and "ut". The central service takes a push unless its own
  // copy is the later edit.
  const struct {
    std::string_view name;
    bool dirty;
    std::int64_t localUpdatedAt;
    std::string_view query;
    std::int64_t centralRevision, centralUpdatedAt;
    std::string_view exchange;  // the method of the call to the central service
    std::string_view pgHost, configuration;
    std::int64_t revision;
  } cases[] = {
      {"a newer copy is adopted", false, 1000, "", 5, 2000, "GET", "their-db", "ut", 5},
      {"the same revision is adopted while clean", false, 1000, "", 3, 2000, "GET", "their-db",
       "ut", 3},
      {"an older edit loses to the copy", true, 1000, "", 5, 2000, "POST", "their-db", "ut", 5},
      {"a later edit is taken", true, 3000, "", 5, 2000, "POST", "local-db", "retail", 6},
      {"a refresh adopts an older copy", true, 3000, "?refresh=1", 2, 500, "GET", "their-db", "ut",
       2},
  };
  // Makes the delivery service reachable as the mirror; the central service is the owner in all
  // rows.
  bind();
  start();
  for (const auto& c : cases) {
    RuntimeConfig config = centralOwned();
    config.source_dirty = c.dirty;
    config.source_updated_at_ms = c.localUpdatedAt;
    save(config);
    central_->source().set(
        json::Object{{"configuration", "ut"}, {"connection_mode", "pg"}, {"pg_host", "their-db"}},
        c.centralRevision, c.centralUpdatedAt);
    // The calls pile up from row to row, so the count before the request is needed to see that it
    // adds exactly one.
    const std::size_t mirrored = delivery_->calls(fakedelivery::kSourcePath).size();

    const auto response = CoreTest::get("/api/source" + std::string(c.query));
    ASSERT_EQ(response.status, 200) << c.name << ": " << response.body;
    const json::Value reply = testing::bodyOf(response);
    EXPECT_EQ(*reply.find("sync_warning"), json::Value("")) << c.name;
    // The central owner's configuration name is adopted together with its copy, which is not so
    // for the delivery owner.
    EXPECT_EQ(*reply.find("source")->find("configuration"), json::Value(c.configuration)) << c.name;
    EXPECT_EQ(central_->source().calls().back().method, c.exchange) << c.name;
    const RuntimeConfig after = onDisk();
    EXPECT_EQ(after.pg_host, c.pgHost) << c.name;
    EXPECT_EQ(after.source_configuration, c.configuration) << c.name;
    EXPECT_EQ(after.source_revision, c.revision) << c.name;
    // The row whose edit lost ends clean too: the owner's copy has replaced the edit, so nothing
    // is left to push.
    EXPECT_FALSE(after.source_dirty) << c.name;

    // The bound delivery service is the mirror and is made to take the result.
    const auto calls = delivery_->calls(fakedelivery::kSourcePath);
    ASSERT_EQ(calls.size(), mirrored + 1) << c.name;
    // A push to the owner is sent unforced, but the mirror has no say. It must take even the older
    // revision 2 that a refresh brought in.
    EXPECT_EQ(*calls.back().json.find("force"), json::Value(true)) << c.name;
    EXPECT_EQ(*copy_->source().find("pg_host"), json::Value(c.pgHost)) << c.name;
  }
}

// A plain GET sends the waiting edit instead of pulling. The service takes it, the revision goes
// from 3 to 4 and the dirty flag is cleared.
TEST_F(SourceRoutesTest, ADirtyCopyIsPushedAndATakenPushKeepsTheLocalSettings) {
  RuntimeConfig config = deliveryOwned();
  config.source_dirty = true;
  save(config);
  // The same revision as the local copy, so the expected_revision of 3 matches and the push is not
  // a conflict.
  copy_->set(json::Object{{"pg_host", "their-db"}}, 3, 900);
  bind();
  start();
  const auto response = CoreTest::get("/api/source");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value reply = testing::bodyOf(response);
  EXPECT_EQ(*reply.find("central_sync"), json::Value(true)) << response.body;
  EXPECT_EQ(*reply.find("source_revision"), json::Value(4));

  const auto calls = delivery_->calls(fakedelivery::kSourcePath);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(*calls[0].json.find("expected_revision"), json::Value(3));
  EXPECT_EQ(*calls[0].json.find("force"), json::Value(false));
  // The owner is sent the stored password itself, not just word of whether one is set.
  EXPECT_EQ(*calls[0].json.find("source")->find("pg_password"), json::Value("local-secret"));

  const RuntimeConfig after = onDisk();
  // "their-db" here would mean that the owner's former copy had been applied over the edit it had
  // just taken.
  EXPECT_EQ(after.pg_host, "local-db");
  EXPECT_EQ(after.source_revision, 4);
  EXPECT_FALSE(after.source_dirty);
  // The central service, not activated here, is the mirror; its failure is only logged.
  EXPECT_EQ(logged("common source mirror to Scanlume deferred: manager_not_activated").size(), 1u);
  // The file was saved for its new revision and cleared flag, but no setting changed, so the
  // connector can run on.
  EXPECT_EQ(restarts(), 0);
}

// Each body arrives with status 200 and must still fail as a sync. Among them are "ok" given as a
// text, a source that is not an object and a revision that is not a number.
TEST_F(SourceRoutesTest, AnOwnerReplyThatIsNotTheSourceObjectIsAFailedSync) {
  save(deliveryOwned());
  bind();
  start();
  const std::string before = DataDirTest::get("config.json");
  for (std::string_view body :
       {R"([{"ok":true}])", R"("ok")", "null", "7", R"({"ok":"true","source":{"pg_host":"x"}})",
        R"({"ok":true,"source":"pg_host=x"})", R"({"ok":true,"revision":"next"})"}) {
    delivery_->script(std::string(fakedelivery::kSourcePath),
                      {.status = 200, .body = std::string(body)});
    const auto response = CoreTest::get("/api/source");
    ASSERT_EQ(response.status, 200) << body << ": " << response.body;
    const json::Value reply = testing::bodyOf(response);
    EXPECT_EQ(*reply.find("central_sync"), json::Value(false)) << body;
    // Only the presence of a warning is checked, as its wording may differ from body to body.
    EXPECT_NE(*reply.find("sync_warning"), json::Value("")) << body;
  }
  // After all seven bodies the file is the same to the byte: a failed exchange saves nothing.
  EXPECT_EQ(DataDirTest::get("config.json"), before);
  EXPECT_TRUE(logged("mirror").empty());
  EXPECT_EQ(restarts(), 0);
}

// The owner stands at revision 5 against the local 3 and the local copy is clean, so the GET
// adopts the owner's settings. Since they differ, the connector is restarted.
TEST_F(SourceRoutesTest, ANewerOwnerCopyIsAdoptedAndTheConnectorRestartedAfterTheReply) {
  save(deliveryOwned());
  copy_->set(json::Object{{"pg_host", "their-db"},
                          {"pg_password", ""},
                          {"configuration", "ut"},
                          {"price_type_1_id", "retail"},
                          {"price_type_1_name", "Розница"}},
             5, 1734220800123);
  bind();
  start();
  const auto response = CoreTest::get("/api/source");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value reply = testing::bodyOf(response);
  EXPECT_EQ(*reply.find("sync_warning"), json::Value(""));
  const json::Value& view = *reply.find("source");
  EXPECT_EQ(*view.find("pg_host"), json::Value("their-db"));
  // The owner's empty password shows as not set. In an edit from the page, an empty password would
  // have kept the stored one.
  EXPECT_EQ(*view.find("pg_password_set"), json::Value(false));
  EXPECT_EQ(*view.find("configuration"), json::Value("retail"));  // not the delivery owner's
  EXPECT_EQ(*view.find("price_type_1_name"), json::Value("Розница"));
  // The view passes on the owner's own stamp, not the time of this request.
  EXPECT_EQ(*view.find("_sync_updated_at_ms"), json::Value(1734220800123));
  // The query carries the installation id that bind() wrote to the binding file.
  EXPECT_EQ(delivery_->calls(fakedelivery::kSourcePath)[0].rawQuery,
            "installation_id=" + delivery_->options().installationId);
  const RuntimeConfig after = onDisk();
  EXPECT_EQ(after.pg_host, "their-db");
  EXPECT_EQ(after.source_revision, 5);
  EXPECT_EQ(restarts(1), 1);
}

// The local copy is ahead in all respects: it is dirty, at revision 9 against 2 and stamped 1000
// against 500. The refresh drops it all the same.
TEST_F(SourceRoutesTest, RefreshAdoptsAnOlderCopy) {
  RuntimeConfig config = deliveryOwned();
  config.source_dirty = true;
  config.source_revision = 9;
  save(config);
  copy_->set(json::Object{{"pg_host", "their-db"}}, 2, 500);
  bind();
  start();
  const auto response = CoreTest::get("/api/source?refresh=1");
  ASSERT_EQ(response.status, 200) << response.body;
  // Exactly one GET, so the waiting edit was not pushed before it was given up.
  ASSERT_EQ(delivery_->calls(fakedelivery::kSourcePath).size(), 1u);
  EXPECT_EQ(delivery_->calls(fakedelivery::kSourcePath)[0].method, "GET");
  const RuntimeConfig after = onDisk();
  EXPECT_EQ(after.pg_host, "their-db");
  EXPECT_EQ(after.source_revision, 2);
  EXPECT_FALSE(after.source_dirty);
}

// Follows one edit all the way: into the file, to the owner, into the catalog's price slots and on
// to a single restart, though the configuration is saved twice on the way.
TEST_F(SourceRoutesTest, AnEditIsSavedPushedOnceAndTheConnectorRestartedOnceAfterTheReply) {
  save(deliveryOwned());
  copy_->set(json::Object{}, 3, 900);
  // The DataHub catalog as the connector made it at its start.
  ASSERT_TRUE(catalogdb::OpenCatalog(managerstore::CatalogDBPath(dir_.string())));
  bind();
  start();
  // Moves the clock off its start, so that the pushed stamp of kNowMs + 1234 can only come from
  // the moment of the edit.
  clock_.advance(std::chrono::milliseconds(1234));
  // One body for the different key rules: a padded host, an empty password, a null user, an empty
  // database, a port given as text, and an owner that this route does not let the page change.
  const auto response = post("/api/source", R"({"pg_host":" db2 ","pg_password":"","pg_user":null,
      "pg_database":"","pg_port":"6543","price_type_2_id":"promo","price_type_2_name":"Акция",
      "source_owner":"scanlume"})");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value reply = testing::bodyOf(response);
  EXPECT_EQ(*reply.find("central_sync"), json::Value(true));
  EXPECT_EQ(*reply.find("message"),
            json::Value("Реквизиты сохранены локально и на сервере; последнее изменение имеет "
                        "приоритет"));
  ASSERT_EQ(delivery_->calls(fakedelivery::kSourcePath).size(), 1u);
  const json::Value pushed = delivery_->calls(fakedelivery::kSourcePath)[0].json;
  EXPECT_EQ(*pushed.find("updated_at_ms"), json::Value(kNowMs + 1234));

  const RuntimeConfig after = onDisk();
  // The body asked for "scanlume"; the owner stays as it was.
  EXPECT_EQ(after.source_owner, "delivery");
  EXPECT_EQ(after.pg_host, "db2");
  EXPECT_EQ(after.pg_password, "local-secret");
  EXPECT_EQ(after.pg_database, "");
  EXPECT_EQ(after.pg_port, 6543);
  // Revision 3 was expected and found, so the owner took the edit as 4, and the second save put
  // that number on disk.
  EXPECT_EQ(after.source_revision, 4);
  EXPECT_FALSE(after.source_dirty);
  EXPECT_EQ(restarts(1), 1);

  auto catalog = catalogdb::OpenCatalog(managerstore::CatalogDBPath(dir_.string()));
  ASSERT_TRUE(catalog);
  const catalogdb::PriceSlots slots = (*catalog)->PriceTypeSlots(testing::ampleLimit());
  EXPECT_TRUE(slots.initialised);
  EXPECT_EQ(slots.price_type_2_name, "Акция");
}

// The service stands at revision 7 while the store still expects 3, so the push is refused. The
// edit was saved before the push and so stays on disk as a draft.
TEST_F(SourceRoutesTest, ARevisionConflictKeepsTheEditAsADirtyDraft) {
  save(deliveryOwned());
  copy_->set(json::Object{}, 7, 900);
  bind();
  start();
  const auto response = post("/api/source", R"({"pg_host":"db2"})");
  ASSERT_EQ(response.status, 409) << response.body;
  // The whole reply is compared, so an added or missing key fails the test as well.
  EXPECT_EQ(testing::bodyOf(response),
            json::parse(R"({"code":"source_revision_conflict","current_revision":7,
                "error":"Настройки источника уже изменены на сервере. Локальная версия сохранена как черновик; перечитайте серверные настройки перед повторным сохранением.",
                "local_revision":3,"ok":false,"source_dirty":true})")
                .value());
  const RuntimeConfig after = onDisk();
  EXPECT_EQ(after.pg_host, "db2");
  EXPECT_TRUE(after.source_dirty);
  // The revision must not move to the owner's 7: the next push would then pass as up to date and
  // overwrite changes the user has never seen.
  EXPECT_EQ(after.source_revision, 3);

  // The next page load pushes again and is told the same, as a warning.
  const auto shown = CoreTest::get("/api/source");
  ASSERT_EQ(shown.status, 200) << shown.body;
  // The same conflict that gave 409 on the edit is only a warning in a 200 reply here, since the
  // page still has to be shown.
  EXPECT_EQ(*testing::bodyOf(shown).find("sync_warning"),
            json::Value("source changed on the server"));
  EXPECT_TRUE(onDisk().source_dirty);
}

// There is no bind(), so the push fails before a call. The edit is still a success for the user:
// 200, with the message that it is stored locally and will be sent later.
TEST_F(SourceRoutesTest, AnEditThatCannotReachTheOwnerStaysLocal) {
  save(deliveryOwned());
  start();
  const auto response = post("/api/source", R"({"ws_username":"kassa"})");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value reply = testing::bodyOf(response);
  EXPECT_EQ(*reply.find("central_sync"), json::Value(false));
  EXPECT_EQ(*reply.find("sync_warning"), json::Value("delivery_not_bound"));
  EXPECT_EQ(*reply.find("message"),
            json::Value("Реквизиты сохранены локально; после восстановления связи Manager "
                        "отправит их на сервер"));
  // The flag is what makes a later GET push the edit once the service is bound.
  EXPECT_TRUE(onDisk().source_dirty);
  // The local settings changed, so the connector needs them whether or not the owner was reached.
  EXPECT_EQ(restarts(1), 1);
}

// An edit made while the clock ran a year ahead is stamped ahead; once the clock is put right, the
// next edit is stamped past it, so that it stays the later edit against the owner's copy.
TEST_F(SourceRoutesTest, AnEditAfterTheClockIsPutRightIsStampedPastOneMadeAhead) {
  // The owner stays unbound, so no owner's reply can replace the stamp, and the file shows exactly
  // what the edit set.
  save(deliveryOwned());
  start();
  const clock::SystemTime real = clock_.now();
  const std::int64_t yearMs = std::int64_t{365} * 24 * 3600 * 1000;
  clock_.setNow(real + std::chrono::hours(24 * 365));
  ASSERT_EQ(post("/api/source", R"({"pg_host":"ahead-db"})").status, 200);
  // The stored stamp of 1000 lies behind the clock, so the first edit simply takes the clock's
  // time, a year ahead.
  EXPECT_EQ(onDisk().source_updated_at_ms, kNowMs + yearMs);
  clock_.setNow(real);
  ASSERT_EQ(post("/api/source", R"({"pg_host":"store-db"})").status, 200);
  const RuntimeConfig after = onDisk();
  EXPECT_EQ(after.pg_host, "store-db");
  // The clock is back at 1704067200000 but the stored stamp is 1735603200000, so the edit gets
  // 1735603200001.
  EXPECT_EQ(after.source_updated_at_ms, kNowMs + yearMs + 1);
  EXPECT_TRUE(after.source_dirty);
}

// The refusals come first on purpose of order: had one of them been stored, the good request after
// them would be answered with applied false.
TEST_F(SourceRoutesTest, BootstrapSetsTheSourceOnceAndRefusesBadRequests) {
  RuntimeConfig config = runtimecfg::DefaultConfig();
  // The bootstrap acts only while the configuration holds no source settings, so the test starts
  // from the defaults with the owner cleared.
  config.source_owner = "";
  save(config);
  start();
  const struct {
    std::string_view body;
    int status;
    std::string_view error;
  } refused[] = {
      {R"({"owner":"cloud","configuration":"retail","connection_mode":"pg"})", 400,
       "source_owner_invalid"},
      {R"({"owner":"delivery","configuration":" ","connection_mode":"pg"})", 400,
       "source_configuration_or_mode_missing"},
      {R"({"owner":"delivery","configuration":"retail","connection_mode":"odbc"})", 400,
       "source_configuration_or_mode_missing"},
  };
  for (const auto& c : refused) {
    const auto response = post("/api/source/bootstrap", std::string(c.body));
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(*testing::bodyOf(response).find("error"), json::Value(c.error)) << c.body;
  }
  EXPECT_EQ(call(Call("GET", "/api/source/bootstrap")).status, 405);

  // Case and outer spaces are evened out: " Delivery " becomes "delivery", "Retail" becomes
  // "retail", and "HTTP" becomes the mode "ws".
  const auto applied =
      post("/api/source/bootstrap", R"({"owner":" Delivery ","configuration":"Retail",
      "connection_mode":"HTTP","source":{"ws_base_url":"http://1c/base","ws_password":"pw",
      "ws_username":null,"pg_host":"ignored"}})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(*testing::bodyOf(applied).find("applied"), json::Value(true));
  RuntimeConfig after = onDisk();
  EXPECT_EQ(after.source_owner, "delivery");
  EXPECT_EQ(after.source_connection_mode, "ws");
  EXPECT_EQ(after.source_configuration, "retail");
  EXPECT_EQ(after.ws_base_url, "http://1c/base");
  EXPECT_EQ(after.ws_password, "pw");
  // The body did name a pg_host, but mode "ws" takes only the settings of the HTTP connection.
  EXPECT_EQ(after.pg_host, "");
  // The delivery service is the owner, so the new settings wait to be pushed to it.
  EXPECT_TRUE(after.source_dirty);
  // The defaults bring no earlier stamp, so the set-up takes the clock's time.
  EXPECT_EQ(after.source_updated_at_ms, kNowMs);
  EXPECT_EQ(restarts(1), 1);

  // Owner, configuration and mode all differ from the first set-up and are all valid, so only the
  // settings already present can hold this request back.
  const auto again = post("/api/source/bootstrap",
                          R"({"owner":"scanlume","configuration":"ut","connection_mode":"pg"})");
  ASSERT_EQ(again.status, 200) << again.body;
  const json::Value reply = testing::bodyOf(again);
  EXPECT_EQ(*reply.find("applied"), json::Value(false));
  EXPECT_EQ(*reply.find("reason"), json::Value("common_source_already_initialized"));
  EXPECT_EQ(onDisk().source_configuration, "retail");
}

// PUT is served by none of these routes. Each handler checks the method itself, so each path is
// tried on its own and must give the same error body.
TEST_F(SourceRoutesTest, OtherMethodsAreRefused) {
  save(deliveryOwned());
  start();
  for (std::string_view path :
       {"/api/source", "/api/source/price-types", "/api/delivery/integration-bootstrap"}) {
    const auto response = call(Call("PUT", std::string(path)));
    EXPECT_EQ(response.status, 405) << path;
    EXPECT_EQ(*testing::bodyOf(response).find("error"), json::Value("method_not_allowed"));
  }
}

}  // namespace
}  // namespace scanlume::managercore
