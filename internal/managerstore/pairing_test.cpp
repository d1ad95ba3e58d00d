/*
 * Runs the store's pairing, token, profile and field mapping calls against database files on disk,
 * under a clock the tests move by hand. Most pairing tests open a window, spend its code for a
 * token and then look at the profile, the window state or the client list to see what the step
 * changed. Refusals are told apart by their exact error text. The last tests leave pairing aside:
 * one replaces the field mappings under valid and invalid input, the other closes the store while
 * a second thread is using it.
 */
#include <atomic>
#include <thread>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/managerstore/store_test_support.h"

namespace scanlume::managerstore {
namespace {

using namespace std::chrono_literals;

class PairingTest : public StoreTest {
 protected:
  // Opens a window and returns its code. EXPECT is used because ASSERT returns no value and so
  // needs a void function; on failure the caller gets an empty code and its own checks fail in
  // turn.
  std::string issueCode(std::chrono::nanoseconds ttl = 10min) {
    auto window = store_->BeginPairing("1C", "Retail", ttl);
    EXPECT_TRUE(window) << window.error().message;
    return window ? window->code : "";
  }

  // Opens a new window for each client, since a code works once and a new window replaces the last
  // one.
  PairingExchange pair(const std::string& clientId) {
    auto exchanged = store_->ExchangePairing(issueCode(), "1c", "retail", clientId, "Till");
    EXPECT_TRUE(exchanged) << exchanged.error().message;
    return exchanged.value_or(PairingExchange{});
  }
};

TEST_F(PairingTest, CodeIsExchangedOnceForATokenAndBindsTheSource) {
  const std::string code = issueCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(store_->SourceProfile()->status, "waiting_pairing");

  // The padding must be trimmed from every field. The configuration differs from the "Retail" the
  // window was opened with, and the profile below shows that the one sent with the exchange wins.
  auto exchanged =
      store_->ExchangePairing("  " + code + " ", "1С", " ShtrihM52 ", " client-1 ", " Front till ");
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  EXPECT_EQ(exchanged->token.size(), 43u);
  EXPECT_EQ(exchanged->client.clientId, "client-1");
  EXPECT_EQ(exchanged->client.createdAt, nowSeconds());

  auto profile = store_->SourceProfile();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->provider, "onec");
  EXPECT_EQ(profile->adapter, "store_gateway");
  EXPECT_EQ(profile->configuration, "shtrihm52");
  EXPECT_EQ(profile->clientId, "client-1");
  EXPECT_EQ(profile->label, "Front till");
  EXPECT_EQ(profile->status, "paired");
  EXPECT_EQ(profile->pairedAt, nowSeconds());

  // The clock has not moved, so only the use of the code can have closed the window.
  auto state = store_->PairingState();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->active);
  EXPECT_EQ(state->usedAt, nowSeconds());

  // Another client with the same code is refused, so the code is spent for everyone and not just
  // for the client that used it.
  auto again = store_->ExchangePairing(code, "1c", "retail", "client-2", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "pairing_code_invalid_or_expired");
}

// The end is exclusive: a 10 minute window is open at 599 seconds and closed at 600. The state and
// the exchange must agree on both sides of that second.
TEST_F(PairingTest, CodeExpiresAtItsSecond) {
  struct Case {
    std::chrono::seconds wait;
    bool accepted;
  };
  for (const Case c : {Case{599s, true}, Case{600s, false}}) {
    // Each case opens its own window, which also replaces the one the first case used up. The
    // clock runs on between cases, so only the wait since this call counts.
    const std::string code = issueCode(10min);
    clock_.advance(c.wait);
    EXPECT_EQ(store_->PairingState()->active, c.accepted) << c.wait.count();
    auto exchanged = store_->ExchangePairing(code, "1c", "retail", "client", "");
    EXPECT_EQ(exchanged.has_value(), c.accepted) << c.wait.count();
    if (!c.accepted) {
      EXPECT_EQ(exchanged.error().message, "pairing_code_invalid_or_expired");
    }
  }
}

// A window opened while the clock ran a year ahead would stay open for the year once the clock is
// put right: it counts as closed. One opened after it lasts as ever.
TEST_F(PairingTest, AWindowOpenedUnderAClockThatRanAheadIsClosed) {
  const clock::SystemTime real = clock_.now();
  clock_.setNow(real + 24h * 365);
  const std::string ahead = issueCode(10min);
  // The window's end is now nearly a year ahead, far more than the 600 seconds it lasts, so it
  // counts as closed although its expiry time has not come.
  clock_.setNow(real + 3h);
  EXPECT_FALSE(store_->PairingState()->active);
  auto refused = store_->ExchangePairing(ahead, "1c", "retail", "client", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "pairing_code_invalid_or_expired");

  // Opening a window under the corrected clock overwrites the bad times. At 1799 of its 1800
  // seconds it still works.
  const std::string code = issueCode(30min);
  clock_.advance(30min - 1s);
  EXPECT_TRUE(store_->PairingState()->active);
  EXPECT_TRUE(store_->ExchangePairing(code, "1c", "retail", "client", ""));
}

TEST_F(PairingTest, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    std::string code;
    const char* provider;
    const char* clientId;
    const char* error;
  };
  // Tried before any window was opened, to show that a store with no code issued refuses with the
  // same text as a wrong code.
  auto fresh = store_->ExchangePairing("123456", "1c", "", "client", "");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message, "pairing_code_invalid_or_expired");  // never issued

  const std::string code = issueCode();
  // A code that surely differs from the issued one and still has six digits: 999999 plus one would
  // have seven, so that case takes 100000.
  const std::string wrong = code == "999999" ? "100000" : std::to_string(std::stoi(code) + 1);
  // The wrong code is refused after the window is read, the incomplete requests before the
  // database is opened. Three of the four cases are blank in one field only, so that field must be
  // the cause.
  for (const Case& c :
       {Case{"wrong code", wrong, "1c", "client", "pairing_code_invalid_or_expired"},
        Case{"no code", "  ", "1c", "client", "pairing_request_incomplete"},
        Case{"no client", code, "1c", " ", "pairing_request_incomplete"},
        Case{"no provider", code, " ", "client", "pairing_request_incomplete"}}) {
    auto exchanged = store_->ExchangePairing(c.code, c.provider, "", c.clientId, "");
    ASSERT_FALSE(exchanged) << c.name;
    EXPECT_EQ(exchanged.error().message, c.error) << c.name;
  }
  // The window stays open after the refusals: a failed exchange does not use up the code.
  EXPECT_TRUE(store_->PairingState()->active);
  EXPECT_TRUE(store_->GatewayClients()->empty());
  EXPECT_EQ(store_->SourceProfile()->status, "waiting_pairing");
}

TEST_F(PairingTest, OnlyHashesOfCodesAndTokensAreKept) {
  const std::string code = issueCode();
  auto exchanged = store_->ExchangePairing(code, "1c", "", "client", "");
  ASSERT_TRUE(exchanged);
  {
    // A second connection reads the columns directly, as no store call returns the hashes. The
    // block ends its life before the files are searched.
    auto manager = raw(store_->managerPath());
    EXPECT_EQ(scalar(manager, "SELECT code_hash FROM pairing_window"), crypto::sha256Hex(code));
    EXPECT_EQ(scalar(manager, "SELECT token_hash FROM gateway_clients"),
              crypto::sha256Hex(exchanged->token));
  }
  // Every connection is closed before the files are read as plain bytes.
  ASSERT_TRUE(store_->Close());
  // A committed row may still sit in the write-ahead log and not in the main file, so both are
  // searched.
  for (const char* file : {"manager.db", "manager.db-wal"}) {
    auto bytes = files::readFileIfExists(dir_.path() / "DataHub" / file);
    ASSERT_TRUE(bytes);
    // SQLite normally removes the log when the last connection closes, so a missing file is
    // expected here.
    if (!*bytes) continue;
    EXPECT_EQ((*bytes)->find(exchanged->token), std::string::npos) << file;
    EXPECT_EQ((*bytes)->find(code), std::string::npos) << file;
  }
}

TEST_F(PairingTest, RepairingReplacesTheTokenAndLiftsRevocation) {
  const auto first = pair("client");
  ASSERT_TRUE(store_->RevokeClient("client"));
  // The old hash is still in the row, so the token is recognised and refused as revoked.
  EXPECT_EQ(store_->ValidateGatewayToken(first.token).error().message, "gateway_client_revoked");

  // Moves the time so that the createdAt check below can tell a renewed row from the first one.
  clock_.advance(1h);
  const auto second = pair("client");
  EXPECT_NE(second.token, first.token);
  // The same token now gets another error: its hash was overwritten, so no client matches it.
  EXPECT_EQ(store_->ValidateGatewayToken(first.token).error().message, "gateway_token_invalid");
  auto client = store_->ValidateGatewayToken(second.token);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_FALSE(client->revoked);
  EXPECT_EQ(client->createdAt, nowSeconds());
  // Pairing again updated the client's row and did not add a second.
  EXPECT_EQ(store_->GatewayClients()->size(), 1u);
}

TEST_F(PairingTest, AuthorizationTextsAreReadLikeTheBareToken) {
  const auto paired = pair("client");
  const std::string token = paired.token;
  // The scheme word may be in any letter case, and extra spaces before, between and after are
  // dropped.
  for (const std::string& authorization :
       {token, "Bearer " + token, "bearer   " + token + "  ", "  BEARER " + token}) {
    auto client = store_->ValidateGatewayToken(authorization);
    EXPECT_TRUE(client) << authorization;
  }
  struct Case {
    std::string authorization;
    const char* error;
  };
  // "Bearer" alone counts as a token that is merely unknown, because the prefix is cut only with a
  // space after it and the trim removes that space. "Basic" is not cut at all, so the whole text
  // is hashed and matches nothing.
  for (const Case& c :
       {Case{"", "gateway_token_required"}, Case{"   ", "gateway_token_required"},
        Case{"Bearer", "gateway_token_invalid"}, Case{"Bearer  ", "gateway_token_invalid"},
        Case{token + "x", "gateway_token_invalid"},
        Case{"Basic " + token, "gateway_token_invalid"}}) {
    auto client = store_->ValidateGatewayToken(c.authorization);
    ASSERT_FALSE(client) << c.authorization;
    EXPECT_EQ(client.error().message, c.error) << c.authorization;
  }
}

TEST_F(PairingTest, ValidTokenMarksTheBoundSourceOnlineOnly) {
  const auto older = pair("older");
  // Gives the two clients different creation times, on which the order of the list depends.
  clock_.advance(10s);
  // The later pairing takes over the profile, while the older client keeps a valid token.
  const auto bound = pair("bound");
  EXPECT_EQ(store_->GatewayClients()->front().clientId, "bound");  // newest first

  clock_.advance(30s);
  // The older client's visit is recorded in its own row only. The profile keeps "paired" and the
  // time of the binding, 30 seconds back.
  auto client = store_->ValidateGatewayToken(older.token);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->lastSeenAt, nowSeconds());
  auto profile = store_->SourceProfile();
  EXPECT_EQ(profile->status, "paired");
  EXPECT_EQ(profile->lastSeenAt, nowSeconds() - 30);
  EXPECT_EQ(store_->GatewayClients()->back().lastSeenAt, nowSeconds());

  clock_.advance(5s);
  // The bound client's token is what turns the profile "online" and moves its last visit.
  ASSERT_TRUE(store_->ValidateGatewayToken("Bearer " + bound.token));
  profile = store_->SourceProfile();
  EXPECT_EQ(profile->status, "online");
  EXPECT_EQ(profile->lastSeenAt, nowSeconds());
}

TEST_F(PairingTest, PairingWindowLifetime) {
  struct Case {
    std::chrono::nanoseconds ttl;
    std::int64_t seconds;
  };
  // Zero, negative and overlong lifetimes all give the default 600 seconds. Exactly 30 minutes is
  // the longest that is kept; one nanosecond more already falls back.
  for (const Case c : {Case{0s, 600}, Case{-5s, 600}, Case{30s, 30}, Case{30min, 1800},
                       Case{30min + 1ns, 600}, Case{2h, 600}}) {
    auto window = store_->BeginPairing("saby", " Retail ", c.ttl);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->state.active);
    EXPECT_EQ(window->state.expiresAt - window->state.createdAt, c.seconds) << c.ttl.count();
    // The lower bound matters as much as the upper: below 100000 the code would need leading
    // zeros.
    auto code = std::stoi(window->code);
    EXPECT_TRUE(code >= 100000 && code <= 999999) << window->code;
  }
  auto profile = store_->SourceProfile();
  EXPECT_EQ(profile->provider, "saby");
  EXPECT_EQ(profile->configuration, "retail");
  EXPECT_EQ(store_->BeginPairing("  ", "", 10min).error().message, "provider_required");
}

TEST_F(PairingTest, RevocationResetsOnlyTheBoundProfile) {
  const auto other = pair("other");
  const auto bound = pair("bound");
  // Puts a known status and revision in the profile, so that the checks below show what each
  // revocation leaves alone. The status is stored trimmed.
  ASSERT_TRUE(store_->SetSourceRevision(7, " online "));

  // This client is not the one in the profile, so only its own row changes.
  ASSERT_TRUE(store_->RevokeClient(" other "));
  EXPECT_EQ(store_->SourceProfile()->status, "online");
  // An unknown client is not an error.
  ASSERT_TRUE(store_->RevokeClient("nobody"));

  // Only the tie to the client is undone; the provider and the revision stay for a later pairing.
  ASSERT_TRUE(store_->RevokeClient("bound"));
  auto profile = store_->SourceProfile();
  EXPECT_EQ(profile->status, "not_configured");
  EXPECT_EQ(profile->clientId, "");
  EXPECT_EQ(profile->provider, "onec");
  EXPECT_EQ(profile->sourceRevision, 7);
  EXPECT_EQ(store_->RevokeClient(" ").error().message, "client_id_required");
}

TEST_F(PairingTest, DisconnectedSourceIsNotBroughtBack) {
  // The new store's profile is blank, so the values are taken. They are stored in normal form:
  // "shtrihm52" as provider becomes "shtrihm", and the adapter "pg" becomes "legacy_pg".
  ASSERT_TRUE(store_->EnsureLegacySource("shtrihm52", "pg", "ShtrihM52"));
  auto profile = store_->SourceProfile();
  EXPECT_EQ(profile->provider, "shtrihm");
  EXPECT_EQ(profile->adapter, "legacy_pg");
  EXPECT_EQ(profile->configuration, "shtrihm52");
  EXPECT_EQ(profile->status, "legacy");
  ASSERT_TRUE(store_->EnsureLegacySource("onec", "ws", "retail"));  // already set: unchanged
  EXPECT_EQ(store_->SourceProfile()->provider, "shtrihm");

  // Pairing replaces the legacy source, which gives the disconnect a bound client and a used
  // window to clear.
  const auto paired = pair("client");
  ASSERT_TRUE(store_->DisconnectSource());
  profile = store_->SourceProfile();
  EXPECT_EQ(profile->status, "disconnected");
  EXPECT_EQ(profile->provider, "");
  EXPECT_EQ(profile->clientId, "");
  EXPECT_FALSE(store_->PairingState()->active);
  // The client's row survives the disconnect, so its token is known but revoked.
  EXPECT_EQ(store_->ValidateGatewayToken(paired.token).error().message, "gateway_client_revoked");

  // Provider and adapter are blank again, as in a new store; the status alone holds the call back.
  ASSERT_TRUE(store_->EnsureLegacySource("onec", "ws", "retail"));
  EXPECT_EQ(store_->SourceProfile()->status, "disconnected");

  // An explicit SetSourceProfile does replace a disconnected source: only EnsureLegacySource looks
  // at that status. The empty status is stored as "configured".
  auto updatedAt = store_->SetSourceProfile("1С", "WS", " Retail ", " c ", " L ", "", 3, 4, 5);
  ASSERT_TRUE(updatedAt);
  profile = store_->SourceProfile();
  EXPECT_EQ(profile->provider, "onec");
  EXPECT_EQ(profile->adapter, "legacy_http");
  EXPECT_EQ(profile->configuration, "retail");
  EXPECT_EQ(profile->clientId, "c");
  EXPECT_EQ(profile->status, "configured");
  EXPECT_EQ(profile->updatedAt, *updatedAt);
}

// Builds a valid mapping whose scope has a capital and whose kind has spaces, so each test that
// stores one also shows both being normalised.
SourceFieldMapping mapping(std::string id, std::string target) {
  SourceFieldMapping m;
  m.id = std::move(id);
  m.scope = "Product";
  m.sourceKind = " additional_requisite ";
  m.targetKey = std::move(target);
  m.enabled = true;
  return m;
}

TEST_F(StoreTest, FieldMappingsAreCheckedThenReplacedWhole) {
  // Given in the order b, a, c and read back as a, c, b: the two "color" targets come first with
  // their ids in order, then "weight".
  ASSERT_TRUE(store_->ReplaceSourceFieldMappings(
      {mapping("b", "weight"), mapping(" a ", "color"), mapping("c", "color")}));
  auto stored = store_->SourceFieldMappings();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].id, "a");
  EXPECT_EQ((*stored)[1].id, "c");
  EXPECT_EQ((*stored)[2].id, "b");
  EXPECT_EQ((*stored)[0].scope, "product");
  EXPECT_EQ((*stored)[0].sourceKind, "additional_requisite");
  EXPECT_EQ((*stored)[0].updatedAt, nowSeconds());

  struct Case {
    const char* name;
    SourceFieldMapping mapping;
    const char* error;
  };
  // Each case starts from a valid mapping and changes one thing, so the error can come only from
  // that change.
  auto with = [](auto change) {
    auto m = mapping("x", "key");
    change(m);
    return m;
  };
  // The lengths 81 and 129 are refused. The text with a zero byte is built with its length, 3,
  // because a plain C string would end at the zero and pass as "a".
  const Case cases[] = {
      {"empty id", mapping(" ", "key"), "source_field_id_invalid"},
      {"long id", mapping(std::string(81, 'i'), "key"), "source_field_id_invalid"},
      {"scope", with([](auto& m) { m.scope = "item"; }), "source_field_scope_invalid"},
      {"kind", with([](auto& m) { m.sourceKind = ""; }), "source_field_kind_invalid"},
      {"target", mapping("x", std::string(129, 't')), "source_field_target_invalid"},
      {"line break", with([](auto& m) { m.valueField = "a\nb"; }), "source_field_value_invalid"},
      {"zero byte", with([](auto& m) { m.sourceName = std::string("a\0b", 3); }),
       "source_field_value_invalid"},
      {"config", with([](auto& m) { m.configJson = "{broken"; }), "source_field_config_invalid"},
  };
  for (const Case& c : cases) {
    auto replaced = store_->ReplaceSourceFieldMappings({c.mapping});
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_EQ(replaced.error().message, c.error) << c.name;
  }
  // The ids are compared after trimming, so "d" and " d" are the same.
  EXPECT_EQ(
      store_->ReplaceSourceFieldMappings({mapping("d", "k"), mapping(" d", "l")}).error().message,
      "duplicate_source_field_id");
  // All 129 mappings share one id, yet the error is about their number, so the count is checked
  // before duplicates.
  EXPECT_EQ(store_->ReplaceSourceFieldMappings(std::vector(129, mapping("x", "y"))).error().message,
            "too_many_source_fields");
  EXPECT_EQ(store_->SourceFieldMappings()->size(), 3u);  // refusals wrote nothing

  // What passes: ids apart only in letter case, a label with a line break, any JSON value as
  // configuration, a target key in its own case, 128 mappings.
  auto upper = mapping("A", "Color");
  upper.label = "two\nlines";
  upper.configJson = " [1,2] ";
  auto quoted = mapping("a", "weight");
  quoted.configJson = "\"text\"";
  quoted.scope = " VARIANT ";
  ASSERT_TRUE(store_->ReplaceSourceFieldMappings({upper, quoted}));
  stored = store_->SourceFieldMappings();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].targetKey, "Color");
  EXPECT_EQ((*stored)[0].label, "two\nlines");
  EXPECT_EQ((*stored)[0].configJson, "[1,2]");
  EXPECT_EQ((*stored)[1].scope, "variant");
  std::vector<SourceFieldMapping> most;
  // Distinct ids m0 to m127: 128 is the largest list accepted, one less than the list refused
  // above.
  for (int i = 0; i < 128; ++i) most.push_back(mapping("m" + std::to_string(i), "k"));
  ASSERT_TRUE(store_->ReplaceSourceFieldMappings(most));
  EXPECT_EQ(store_->SourceFieldMappings()->size(), 128u);

  // An empty list is a valid replacement and removes every mapping.
  ASSERT_TRUE(store_->ReplaceSourceFieldMappings({}));
  EXPECT_TRUE(store_->SourceFieldMappings()->empty());
}

// The mappings are read and replaced under the store's lock, as its close is: while another
// thread closes the store, each call works or finds the database closed. (Under
// ThreadSanitizer a call that reached the handle without the lock fails here at once.)
TEST_F(StoreTest, FieldMappingsMeetACloseOnAnotherThreadUnderTheStoresLock) {
  // Zero until the first round is done, then the number of rounds, and -1 once the thread has
  // stopped. It is declared before the thread, so it outlives the join in the thread's destructor.
  std::atomic<int> rounds = 0;
  std::jthread user([&] {
    // Has no end of its own: the loop stops when the close makes one of the calls fail.
    for (;;) {
      auto replaced = store_->ReplaceSourceFieldMappings({mapping("a", "color")});
      auto stored = store_->SourceFieldMappings();
      // The close can fall between the two calls, so the replacement may succeed and only the read
      // fail. Whichever failed first must give the expected text.
      if (!replaced || !stored) {
        EXPECT_EQ((replaced ? stored.error() : replaced.error()).message,
                  "manager database is closed");
        break;
      }
      rounds.fetch_add(1);
      rounds.notify_all();
    }
    // Let a close that has not begun go on.
    rounds.store(-1);
    rounds.notify_all();
  });
  // Blocks while the value is zero, so the close starts only after a full round has worked, with
  // the other thread still calling the store.
  rounds.wait(0);
  ASSERT_TRUE(store_->Close());
}

}  // namespace
}  // namespace scanlume::managerstore
