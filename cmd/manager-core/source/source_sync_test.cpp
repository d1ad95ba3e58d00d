/*
 * Checks number reading, version marks, the merge rules and the two JSON forms of the source,
 * without talking to a service. Most cases start from pgSource, a configuration owned by the
 * central service at revision 3 and time 1000, and feed it a copy written as JSON text. Whether a
 * copy was adopted is read from single fields such as pg_host, so the local and remote values have
 * to differ. Where the return value is checked, it must tell setting changes apart from mere mark
 * changes.
 */
#include "cmd/manager-core/source/source_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "cmd/manager-core/shared/config_view.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {
namespace {

using runtimecfg::RuntimeConfig;

// A text that does not parse to an object fails the test but does not stop it; the empty object
// returned then keeps the caller from reading a failed result.
json::Object parsedObject(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value && value->isObject()) << text;
  return value && value->isObject() ? value->asObject() : json::Object();
}

// The marks 3 and 1000 and the host "local-db" are the reference points for the expected values in
// the tables below; changing one here shifts which cases count as newer.
RuntimeConfig pgSource() {
  RuntimeConfig config = runtimecfg::DefaultConfig();
  config.source_owner = "scanlume";
  config.source_connection_mode = "pg";
  config.source_configuration = "retail";
  config.pg_host = "local-db";
  config.pg_password = "local-secret";
  config.price_type_1_id = "retail";
  config.source_revision = 3;
  config.source_updated_at_ms = 1000;
  return config;
}

// Keeps the members' own order, so comparing the result with a list checks the order of the keys
// as well as their presence.
std::vector<std::string> keysOf(const json::Value& value) {
  std::vector<std::string> keys;
  for (const json::Member& member : value.asObject()) keys.push_back(member.key);
  return keys;
}

// The text 9223372036854775808 is one more than the 64-bit maximum and must stop at that maximum
// rather than wrap round. The cases 4.5 and 1e3 show that a number is judged by its written form,
// so even an exponent with a whole value is refused.
TEST(WholeNumber, ReadsIntegersAndDecimalTextExactly) {
  constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::string_view json;
    std::optional<std::int64_t> number;
  } cases[] = {
      {"1734220800123", 1734220800123},
      {"\" 42 \"", 42},
      {"-3", -3},
      {"123456789012345678901234567890", kMost},
      {"\"9223372036854775808\"", kMost},
      {"4.5", std::nullopt},
      {"1e3", std::nullopt},
      {"\"12a\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const json::Value value = json::parse(c.json).value();
    EXPECT_EQ(wholeNumber(&value), c.number) << c.json;
  }
  // A null pointer is what a failed key lookup passes in, so it has to read as no number.
  EXPECT_EQ(wholeNumber(nullptr), std::nullopt);
}

// The second copy skips -1 and takes the text "8" before reaching source_revision. The third skips
// a word and a fraction and ends at "9". A copy with no marks gives 0 for both.
TEST(RemoteMarks, RevisionIsTheFirstWholeNonNegativeOfItsThreeKeys) {
  const struct {
    std::string_view copy;
    std::int64_t revision;
    std::int64_t updatedAt;
  } cases[] = {
      {R"({"_sync_revision":7,"revision":9,"_sync_updated_at_ms":1734220800123})", 7,
       1734220800123},
      {R"({"_sync_revision":-1,"revision":"8","source_revision":9})", 8, 0},
      {R"({"_sync_revision":"x","revision":1.5,"source_revision":"9"})", 9, 0},
      {R"({"configuration":"retail"})", 0, 0},
  };
  for (const auto& c : cases) {
    const json::Object copy = parsedObject(c.copy);
    EXPECT_EQ(remoteRevision(copy), c.revision) << c.copy;
    EXPECT_EQ(remoteUpdatedAt(copy), c.updatedAt) << c.copy;
  }
}

// Who wins after an exchange: the pg_host of the owner's copy shows whether it was adopted.
TEST(ApplyPulledSource, NewerCopiesWinAndTakenPushesKeepTheLocalSettings) {
  // The column adopted serves twice: as the expected return value and as the choice between
  // "theirs" and "local-db" for pg_host. The reply "revision in the copy" has no revision of its
  // own, so 5 must come from the copy's _sync_revision.
  const struct {
    std::string_view name;
    bool dirty;
    std::string_view reply;
    bool adopted;
    std::int64_t revision;
    std::int64_t updatedAt;
    bool dirtyAfter;
  } cases[] = {
      {"applied push", true,
       R"({"ok":true,"applied":true,"revision":4,"updated_at_ms":2000,"source":{"pg_host":"theirs"}})",
       false, 4, 2000, false},
      {"higher revision", true,
       R"({"ok":true,"revision":4,"updated_at_ms":900,"source":{"pg_host":"theirs"}})", true, 4,
       900, false},
      {"same revision, clean", false, R"({"ok":true,"revision":3,"source":{"pg_host":"theirs"}})",
       true, 3, 1000, false},
      {"same revision, dirty", true, R"({"ok":true,"revision":3,"source":{"pg_host":"theirs"}})",
       false, 3, 1000, true},
      {"lower revision", false, R"({"ok":true,"revision":2,"source":{"pg_host":"theirs"}})", false,
       3, 1000, false},
      {"revision in the copy", true,
       R"({"ok":true,"source":{"pg_host":"theirs","_sync_revision":"5"}})", true, 5, 1000, false},
      {"no revision, later time", true,
       R"({"ok":true,"source":{"pg_host":"theirs","revision":0,"_sync_updated_at_ms":1001}})", true,
       3, 1001, false},
      {"no revision, same time, dirty", true,
       R"({"ok":true,"updated_at_ms":1000,"source":{"pg_host":"theirs"}})", false, 3, 1000, true},
      {"no revision, same time, clean", false,
       R"({"ok":true,"updated_at_ms":1000,"source":{"pg_host":"theirs"}})", true, 3, 1000, false},
  };
  for (const auto& c : cases) {
    RuntimeConfig config = pgSource();
    config.source_dirty = c.dirty;
    // The name of a case steers the test: the prefix "no revision" sets the local revision to 0,
    // so these cases are decided by time. With local time 1000, a copy at 1001 wins even over a
    // dirty source, while one at 1000 wins only over a clean one.
    if (std::string_view(c.name).starts_with("no revision")) config.source_revision = 0;
    const json::Value reply = json::parse(c.reply).value();
    const bool changed = applyPulledSource(config, decodeSourceResponse(reply).value());
    EXPECT_EQ(changed, c.adopted) << c.name;
    EXPECT_EQ(config.pg_host, c.adopted ? "theirs" : "local-db") << c.name;
    // The revision column is compared only for the cases that kept the local revision 3.
    if (!std::string_view(c.name).starts_with("no revision")) {
      EXPECT_EQ(config.source_revision, c.revision) << c.name;
    }
    EXPECT_EQ(config.source_updated_at_ms, c.updatedAt) << c.name;
    EXPECT_EQ(config.source_dirty, c.dirtyAfter) << c.name;
  }
}

// Revision 2 against a dirty local revision 9 is a reply that applyPulledSource would turn down.
// Here the settings are taken and both marks move backwards, to 2 and 500.
TEST(ApplyRefreshedSource, AdoptsAnOlderCopyAndItsMarks) {
  RuntimeConfig config = pgSource();
  config.source_dirty = true;
  config.source_revision = 9;
  const json::Value reply =
      json::parse(R"({"ok":true,"revision":2,"updated_at_ms":500,"source":{"pg_host":"theirs"}})")
          .value();
  EXPECT_TRUE(applyRefreshedSource(config, decodeSourceResponse(reply).value()));
  EXPECT_EQ(config.pg_host, "theirs");
  EXPECT_EQ(config.source_revision, 2);
  EXPECT_EQ(config.source_updated_at_ms, 500);
  EXPECT_FALSE(config.source_dirty);
}

// In the first copy " HTTP " is trimmed, lower-cased and stored as "ws". The last two copies each
// miss one condition, an unknown mode and a null configuration, and must leave all three fields
// empty, not just the owner.
TEST(ApplyRemoteSource, FirstCopyChoosesTheCentralOwnerWhenItNamesModeAndConfiguration) {
  const struct {
    std::string_view copy;
    std::string_view owner, mode, configuration;
  } cases[] = {
      {R"({"connection_mode":" HTTP ","configuration":" Retail "})", "scanlume", "ws", "retail"},
      {R"({"connection_mode":"pg","configuration":"ut"})", "scanlume", "pg", "ut"},
      {R"({"connection_mode":"odbc","configuration":"ut"})", "", "", ""},
      {R"({"connection_mode":"pg","configuration":null})", "", "", ""},
  };
  for (const auto& c : cases) {
    // Starts from the default configuration instead of pgSource, because an owner is chosen only
    // while source_owner is blank.
    RuntimeConfig config = runtimecfg::DefaultConfig();
    const json::Object copy = parsedObject(c.copy);
    applyRemoteSource(config, &copy);
    EXPECT_EQ(config.source_owner, c.owner) << c.copy;
    EXPECT_EQ(config.source_connection_mode, c.mode) << c.copy;
    EXPECT_EQ(config.source_configuration, c.configuration) << c.copy;
  }
}

// The same copy is given to both owners, so the owner alone makes the difference. For the central
// one "UT" is stored in lower case; for delivery the merge reports no change.
TEST(ApplyRemoteSource, OnlyTheCentralOwnerChangesTheConfiguration) {
  const json::Object copy = parsedObject(R"({"configuration":"UT"})");
  RuntimeConfig central = pgSource();
  EXPECT_TRUE(applyRemoteSource(central, &copy));
  EXPECT_EQ(central.source_configuration, "ut");
  RuntimeConfig delivery = pgSource();
  delivery.source_owner = "delivery";
  EXPECT_FALSE(applyRemoteSource(delivery, &copy));
  EXPECT_EQ(delivery.source_configuration, "retail");
}

// The first price type already has an id and a name, so the copy's values for it are ignored. The
// true result comes from price_type_2_id alone, stored without its spaces; the null name leaves
// its gap empty.
TEST(ApplyRemoteSource, PriceTypesOnlyFillGaps) {
  RuntimeConfig config = pgSource();
  config.price_type_1_name = "Розница";
  const json::Object copy = parsedObject(
      R"({"price_type_1_id":"other","price_type_1_name":"Другая","price_type_2_id":" promo ",
          "price_type_2_name":null})");
  EXPECT_TRUE(applyRemoteSource(config, &copy));
  EXPECT_EQ(config.price_type_1_id, "retail");
  EXPECT_EQ(config.price_type_1_name, "Розница");
  EXPECT_EQ(config.price_type_2_id, "promo");
  EXPECT_EQ(config.price_type_2_name, "");
}

// Covers both connection kinds in turn, each with a key of the other kind in the copy that must be
// ignored.
TEST(ApplyRemoteSource, ConnectionSettingsOfTheActiveKindFollowTheOwner) {
  RuntimeConfig pg = pgSource();
  const json::Object pgCopy = parsedObject(
      R"({"pg_host":"db2","pg_password":"","pg_user":null,"pg_port":"6543","ws_base_url":"http://x"})");
  EXPECT_TRUE(applyRemoteSource(pg, &pgCopy));
  // The null pg_user in this copy is passed over, whereas the empty pg_password counts as a value.
  // The port arrives as text and is stored as a number.
  EXPECT_EQ(pg.pg_host, "db2");
  EXPECT_EQ(pg.pg_password, "");  // an empty text clears it
  EXPECT_EQ(pg.pg_port, 6543);
  EXPECT_EQ(pg.ws_base_url, "");

  RuntimeConfig ws = pgSource();
  // The alias "http" selects the ws settings, so pg_host and pg_port of the copy must have no
  // effect. The ws_password is missing from the copy and therefore stays.
  ws.source_connection_mode = "http";
  ws.ws_password = "kept";
  const json::Object wsCopy =
      parsedObject(R"({"ws_base_url":" http://1c/base ","pg_host":"db2","pg_port":1})");
  EXPECT_TRUE(applyRemoteSource(ws, &wsCopy));
  EXPECT_EQ(ws.ws_base_url, "http://1c/base");
  EXPECT_EQ(ws.ws_password, "kept");
  EXPECT_EQ(ws.pg_host, "local-db");
  EXPECT_EQ(ws.pg_port, pgSource().pg_port);

  // An equal host is no change, and a port of 0 in the copy must not be reported as one either.
  RuntimeConfig same = pgSource();
  const json::Object sameCopy = parsedObject(R"({"pg_host":"local-db","pg_port":0})");
  EXPECT_FALSE(applyRemoteSource(same, &sameCopy));
}

// Revision 3 equals the local one and is accepted, so the time moves on from 1000 and the dirty
// flag is cleared, yet the result is false. An empty or null copy returns before the marks are
// looked at.
TEST(ApplyRemoteSource, VersionMarksNeverCountAsAChange) {
  RuntimeConfig config = pgSource();
  config.source_dirty = true;
  const json::Object copy =
      parsedObject(R"({"_sync_revision":3,"_sync_updated_at_ms":1734220800123})");
  EXPECT_FALSE(applyRemoteSource(config, &copy));
  EXPECT_EQ(config.source_updated_at_ms, 1734220800123);
  EXPECT_FALSE(config.source_dirty);
  const json::Object empty;
  EXPECT_FALSE(applyRemoteSource(config, &empty));
  EXPECT_FALSE(applyRemoteSource(config, nullptr));
}

TEST(SourcePayload, CarriesTheSettingsOfTheActiveKindOnly) {
  RuntimeConfig pg = pgSource();
  pg.pg_port = 5433;
  const json::Value pgPayload = sourcePayload(pg);
  // The full list pins both the ascending order and the exact set of keys, so a new setting of
  // this kind has to be added here. It also shows that the password is sent.
  EXPECT_EQ(keysOf(pgPayload),
            (std::vector<std::string>{
                "_sync_revision", "_sync_updated_at_ms", "configuration", "connection_mode",
                "pg_database", "pg_host", "pg_password", "pg_port", "pg_product_sql", "pg_user",
                "price_type_1_id", "price_type_1_name", "price_type_2_id", "price_type_2_name"}));
  EXPECT_EQ(*pgPayload.find("pg_port"), json::Value(5433));
  EXPECT_EQ(*pgPayload.find("_sync_revision"), json::Value(3));

  RuntimeConfig ws = pgSource();
  // The upper-case alias must leave as "ws", together with the ws keys and without the pg ones.
  ws.source_connection_mode = "HTTP";
  const json::Value wsPayload = sourcePayload(ws);
  EXPECT_EQ(*wsPayload.find("connection_mode"), json::Value("ws"));
  EXPECT_TRUE(wsPayload.find("ws_password"));
  EXPECT_FALSE(wsPayload.find("pg_host"));
}

TEST(SourceView, ShowsTheSourceWithoutPasswordsAndTheCentralOwnersConfiguration) {
  RuntimeConfig config = pgSource();
  const json::Object remote = parsedObject(R"({"configuration":" UT "})");
  const json::Value view = sourceView(&remote, config);
  // The configuration view's keys and the source's own, in ascending order.
  std::vector<std::string> keys = keysOf(configView(config));
  // These are the keys sourceView adds to the configuration view; the others it sets replace
  // members already there. A key listed here that the configuration view also had would appear
  // twice in the expected list and fail the comparison.
  for (std::string key :
       {"_sync_revision", "_sync_updated_at_ms", "price_type_1_id", "price_type_1_name",
        "price_type_2_id", "price_type_2_name", "show_second_price"}) {
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keysOf(view), keys);
  // Searches the whole written text, so the password is caught under whatever key it might appear.
  EXPECT_EQ(json::write(view).find("local-secret"), std::string::npos);
  EXPECT_EQ(*view.find("configuration"), json::Value("UT"));
  EXPECT_EQ(*view.find("pg_password_set"), json::Value(true));

  // With delivery as owner the remote name is ignored and the local configuration is shown.
  config.source_owner = "delivery";
  EXPECT_EQ(*sourceView(&remote, config).find("configuration"), json::Value("retail"));
}

}  // namespace
}  // namespace scanlume::managercore
