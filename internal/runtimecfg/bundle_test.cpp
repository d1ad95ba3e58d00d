/*
 * Tests verification and merging of bundles with key pairs generated at run time, so the
 * signatures are real ones. The verification tests spoil one part of a good bundle at a time and
 * compare the exact error message, which also fixes the order of the checks. The merge tests start
 * from a configuration holding revision 5 and time 1000 and look at which settings a bundle
 * replaces. One test sets and unsets an environment variable, which is state shared by the whole
 * process.
 */
#include "internal/runtimecfg/bundle.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>

#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/runtimecfg/bundle_values.h"

namespace scanlume::runtimecfg {
namespace {

// An Ed25519 key pair made by OpenSSL, signing as the central service does.
class Signer {
 public:
  // The checks are EXPECT, not ASSERT, because ASSERT returns from the function without a value
  // and so does not compile in a constructor or in the value-returning methods below.
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    // Must start as null: EVP_PKEY_keygen then allocates the key, and key_ takes ownership of it.
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(context.get(), &key), 1);
    key_.reset(key);
  }

  std::string publicKey() const {
    std::string raw(32, '\0');
    // An in-out argument: OpenSSL reads the buffer's capacity from it and writes back the length
    // used.
    size_t size = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                          &size),
              1);
    return crypto::base64Encode(raw);
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest here.
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    std::string signature(64, '\0');
    size_t size = signature.size();
    // Ed25519 works only through this one-shot call, not through the update and final steps, so
    // the whole message is passed at once.
    EXPECT_EQ(
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    return crypto::base64Encode(signature);
  }

  // The payload signed over its canonical form, carrying this key.
  SignedBundle bundle(const BundlePayload& payload) const {
    SignedBundle signed_;
    signed_.payload = payload;
    signed_.algorithm = "Ed25519";
    // Carrying the key lets verifyBundle succeed with an empty pin.
    signed_.public_key = publicKey();
    // Signs the payload as it is now, so a test that edits the returned bundle gets a signature
    // mismatch.
    signed_.signature = sign(CanonicalJSON(payload).value());
    return signed_;
  }

 private:
  // The deleter is a function pointer, which has no usable default, so it has to be given even
  // while the pointer is null.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

// Members left out of the JSON take their defaults, so tests name only what they need.
BundlePayload payloadOf(std::string_view json) {
  return json::decode<BundlePayload>(json::parse(json).value()).value();
}

// Built from awkward input: doubled trailing slashes, blanks and a capital in the configuration
// name, non-ASCII text with angle brackets, and an unknown key with unsorted members and the
// number 2.50. The installation id and revision 5 equal those in ApplyBundleTest::held().
BundlePayload samplePayload() {
  return payloadOf(R"({"schema": "scanlume.manager.bundle.v1", "bundle_version": 3,
      "store_id": 42, "store_name": "Магазин <1>", "connection_mode": "ws",
      "central_url": "https://central.example//", "installation_id": "mgr-1",
      "source": {"configuration": " Retail ", "ws_base_url": "http://1c.local",
                 "_sync_revision": 5, "price_type_1_id": "p1", "price_type_1_name": "Retail"},
      "settings": {"device_code": "7777", "show_second_price": true},
      "zz_future": {"b": [1, 2.50], "a": null}})");
}

TEST(CanonicalJSON, SortsKeysAndWritesNumbersAsDoubles) {
  // Mixes unsorted keys with numbers on both sides of the switch to exponents: 5432 and 0.5 stay
  // plain, while 1e21 and 0.0000001 come out as 1e+21 and 1e-7.
  auto payload = payloadOf(R"({"schema": "s", "store_id": 1,
      "settings": {"b": 1e21, "a": "<&>\u2028\n", "c": 5432, "d": 0.5, "e": 0.0000001}})");
  EXPECT_EQ(CanonicalJSON(payload).value(),
            R"({"bundle_version":0,"central_url":"","connection_mode":"","connector_id":"",)"
            R"("device_profile":"","extensions_url":"","installation_id":"","issued_at":0,)"
            R"("schema":"s","settings":{"a":"<&>\u2028\n","b":1e+21,"c":5432,"d":0.5,"e":1e-7},)"
            R"("source":null,"store_id":1,"store_name":"","vnc_relay_control_path":"",)"
            R"("vnc_relay_token":""})");
  // An empty object must stay {} and not become null as the absent source does, or the signed text
  // would differ.
  payload.settings = json::Object{};
  EXPECT_NE(CanonicalJSON(payload).value().find(R"("settings":{})"), std::string::npos);
  EXPECT_EQ(CanonicalJSON(json::Value::object({{"b", 1}, {"a", 2}})).value(), R"({"a":2,"b":1})");
}

TEST(VerifyBundle, AcceptsTheCanonicalFormOfAnOrdinarySigner) {
  // Signed over a canonical text written out by hand, unknown keys included.
  Signer signer;
  // Hand-written because Signer::bundle signs what CanonicalJSON produces: a mistake there would
  // appear on both sides and still verify.
  const std::string canonical =
      R"({"bundle_version":0,"central_url":"","connection_mode":"pg","connector_id":"",)"
      R"("device_profile":"","extensions_url":"","installation_id":"","issued_at":0,)"
      R"("new_key":[1,"x"],"schema":"scanlume.manager.bundle.v1","settings":null,)"
      R"("source":{"pg_port":6432},"store_id":9,"store_name":"","vnc_relay_control_path":"",)"
      R"("vnc_relay_token":""})";
  SignedBundle bundle;
  // The same content in another key order and with 1.0 for 1. Verification succeeds only if the
  // keys are sorted, the unknown one among the known ones, and 1.0 is written as 1.
  bundle.payload = payloadOf(R"({"store_id": 9, "new_key": [1.0, "x"], "source": {"pg_port": 6432},
      "connection_mode": "pg", "schema": "scanlume.manager.bundle.v1"})");
  bundle.algorithm = "Ed25519";
  bundle.public_key = signer.publicKey();
  bundle.signature = signer.sign(canonical);
  auto verified = verifyBundle("", bundle);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(verified->key, signer.publicKey());
  EXPECT_EQ(verified->payload.store_id, 9);
}

TEST(VerifyBundle, ChecksInOrderWithTheirMessages) {
  Signer signer;
  Signer other;
  const SignedBundle good = signer.bundle(samplePayload());
  // Changes the payload before signing, so the signature is valid and the later schema and mode
  // checks are reached.
  auto resigned = [&](auto change) {
    BundlePayload payload = samplePayload();
    change(payload);
    return signer.bundle(payload);
  };
  struct Case {
    const char* name;
    SignedBundle bundle;
    std::string pinned;
    std::string error;  // empty: verifies
  };
  std::vector<Case> cases;
  cases.push_back({"good", good, "", ""});
  // The pin is trimmed before it is compared, so blanks around it do not count as a changed key.
  cases.push_back({"pinned with blanks", good, "  " + signer.publicKey() + "\n", ""});
  {
    SignedBundle b = good;
    b.algorithm = "ed25519";
    cases.push_back({"algorithm case", b, "", R"(unsupported algorithm "ed25519")"});
  }
  // A well-formed key that merely differs. The comparison comes before the signature check, hence
  // this message and not a mismatch.
  cases.push_back({"other pinned key", good, other.publicKey(), "server public key changed"});
  {
    SignedBundle b = good;
    // Valid base64 but one byte short of the 32 a key needs, so it is the size check that refuses
    // it.
    b.public_key = crypto::base64Encode(std::string(31, 'k'));
    cases.push_back({"short key", b, "", "server public key invalid"});
  }
  {
    SignedBundle b = good;
    // One byte short of 64. The case after it fails in decoding instead, with the same message.
    b.signature = crypto::base64Encode(std::string(63, 's'));
    cases.push_back({"short signature", b, "", "bad signature"});
    b.signature = "not base64!";
    cases.push_back({"signature not base64", b, "", "bad signature"});
  }
  {
    SignedBundle b = good;
    // Edited after signing, so the canonical text no longer matches the signature.
    b.payload.store_name = "changed";
    cases.push_back({"changed payload", b, "", "bundle signature mismatch"});
    b = good;
    // Unknown keys are part of the signed text too, so changing one must be noticed.
    b.payload.extra.set("zz_future", json::Value("changed"));
    cases.push_back({"changed unknown key", b, "", "bundle signature mismatch"});
    b = good;
    // The right message signed by the wrong key: the bundle still names the first signer's key.
    b.signature = other.sign(CanonicalJSON(good.payload).value());
    cases.push_back({"signed by another key", b, "", "bundle signature mismatch"});
  }
  cases.push_back({"schema",
                   resigned([](BundlePayload& p) { p.schema = "scanlume.manager.bundle.v2"; }), "",
                   "unsupported bundle schema"});
  // "pg" is compared exactly, whereas the blanks and capitals of " WS " in the next case are
  // accepted.
  cases.push_back({"mode in capitals", resigned([](BundlePayload& p) { p.connection_mode = "PG"; }),
                   "", "bad connection mode"});
  cases.push_back({"http mode with blanks",
                   resigned([](BundlePayload& p) { p.connection_mode = " WS "; }), "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verifyBundle(c.pinned, c.bundle);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, so error() is not called on a good
      // result.
      EXPECT_TRUE(verified.has_value()) << verified.error().message;
    } else {
      // ASSERT, because the next line reads the error, which exists only in a failed result.
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error().message, c.error);
    }
  }
}

TEST(VerifyBundle, SignedPayloadBytesReplaceThePayloadMember) {
  Signer signer;
  // The keys are not in sorted order, so the signature fits only if these bytes are checked as
  // sent and not rewritten in canonical form.
  const std::string bytes =
      R"({"schema":"scanlume.manager.bundle.v1","connection_mode":"http","store_id":5,"x":1})";
  SignedBundle bundle;
  bundle.payload.store_id = 999;  // plays no part
  bundle.algorithm = "Ed25519";
  bundle.public_key = signer.publicKey();
  bundle.signed_payload_b64 = crypto::base64Encode(bytes);
  bundle.signature = signer.sign(bytes);
  auto verified = verifyBundle("", bundle);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(verified->payload.store_id, 5);
  // "x" is no known member, so it is kept in extra, here as the only entry.
  EXPECT_EQ(json::write(verified->payload.extra.members()[0].value), "1");

  // Both texts are properly signed, so the refusal comes from reading them: the first is not JSON,
  // and the second has a string where store_id needs a number.
  for (std::string signedBytes : {std::string("not json"), std::string("{\"store_id\": \"5\"}")}) {
    bundle.signed_payload_b64 = crypto::base64Encode(signedBytes);
    bundle.signature = signer.sign(signedBytes);
    EXPECT_EQ(verifyBundle("", bundle).error().message, "signed payload invalid");
  }
  // Fails in base64 decoding, before the signature left over from the loop is looked at.
  bundle.signed_payload_b64 = "%%%";
  EXPECT_EQ(verifyBundle("", bundle).error().message, "signed payload invalid");
}

TEST(VerifyBundle, WithoutAnyKeyTheConfiguredCentralKeyIsUsed) {
  Signer signer;
  SignedBundle bundle = signer.bundle(samplePayload());
  bundle.public_key.clear();
  // Copied into a string because setenv and unsetenv need a null-terminated name.
  const std::string env(defaultCentralPublicKey.envName());
  ::unsetenv(env.c_str());
  EXPECT_EQ(verifyBundle("", bundle).error().message, "server public key invalid");
  ::setenv(env.c_str(), signer.publicKey().c_str(), 1);
  // The bundle names no key and nothing is pinned yet, so the configured key is the one used and
  // then pinned.
  RuntimeConfig config;
  ASSERT_TRUE(ApplyBundle(config, bundle).has_value());
  EXPECT_EQ(config.pinned_public_key, signer.publicKey());
  ::unsetenv(env.c_str());
  // Once pinned, the key no longer depends on the setting.
  EXPECT_TRUE(ApplyBundle(config, bundle).has_value());
}

// GoogleTest builds a new fixture object for every test, so each has its own key pair and no pin
// carries over.
class ApplyBundleTest : public ::testing::Test {
 protected:
  // A configuration whose source settings came from an earlier bundle.
  RuntimeConfig held() const {
    RuntimeConfig config = DefaultConfig();
    config.installation_id = "mgr-1";
    config.source_owner = "scanlume";
    config.source_connection_mode = "ws";
    config.ws_base_url = "http://old.local";
    config.source_revision = 5;
    config.source_updated_at_ms = 1000;
    return config;
  }
  SignedBundle withSource(std::string_view sourceJSON) const {
    BundlePayload payload = samplePayload();
    // Replaces the sample's whole source object, so its revision 5 and price type do not reach the
    // test unless sourceJSON repeats them.
    payload.source = json::parse(sourceJSON).value().asObject();
    return signer_.bundle(payload);
  }
  Signer signer_;
};

TEST_F(ApplyBundleTest, RevisionUpdatedAtAndDirtyDecideWhetherSourceSettingsAreTaken) {
  // revision, updatedAt and dirty describe the held configuration; source is what the bundle
  // brings, and taken is the expected outcome.
  struct Case {
    const char* name;
    std::int64_t revision;
    std::int64_t updatedAt;
    bool dirty;
    std::string source;
    bool taken;
  };
  // The quoted "5" is read as the number 5. The time 999.9 is cut to 999 and so loses to 1000.
  // With no marks on either side 0 equals 0, and the local-edit flag alone decides.
  const std::vector<Case> cases = {
      {"higher revision", 5, 1000, false, R"({"_sync_revision": 6})", true},
      {"higher revision over local edits", 5, 1000, true, R"({"_sync_revision": 6})", true},
      {"same revision", 5, 1000, false, R"({"_sync_revision": 5})", true},
      {"same revision, edited locally", 5, 1000, true, R"({"_sync_revision": "5"})", false},
      {"lower revision", 5, 1000, false, R"({"_sync_revision": 4})", false},
      {"newer change time", 5, 1000, false, R"({"_sync_updated_at_ms": 2000})", true},
      {"same change time", 5, 1000, false, R"({"_sync_updated_at_ms": 1000})", true},
      {"same change time, edited locally", 5, 1000, true, R"({"_sync_updated_at_ms": 1000})",
       false},
      {"older change time", 5, 1000, false, R"({"_sync_updated_at_ms": 999.9})", false},
      {"nothing to compare, edited locally", 0, 0, true, R"({})", false},
      {"nothing to compare", 0, 0, false, R"({})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config = held();
    config.source_revision = c.revision;
    config.source_updated_at_ms = c.updatedAt;
    config.source_dirty = c.dirty;
    json::Object source = json::parse(c.source).value().asObject();
    // Every case brings this address, so the value found afterwards shows whether the source
    // settings were taken.
    source.set("ws_base_url", "http://new.local");
    ASSERT_TRUE(ApplyBundle(config, withSource(json::write(source))).has_value());
    EXPECT_EQ(config.ws_base_url, c.taken ? "http://new.local" : "http://old.local");
    EXPECT_EQ(config.source_dirty, c.taken ? false : c.dirty);
    const std::int64_t revision = bundleInt64(source, "_sync_revision", 0);
    const std::int64_t updatedAt = bundleInt64(source, "_sync_updated_at_ms", 0);
    // A mark moves only when the settings were taken and the bundle carries it: revision 6 without
    // a time leaves 1000 in place.
    EXPECT_EQ(config.source_revision, c.taken && revision > 0 ? revision : c.revision);
    EXPECT_EQ(config.source_updated_at_ms, c.taken && updatedAt > 0 ? updatedAt : c.updatedAt);
  }
}

TEST_F(ApplyBundleTest, HTTPModeTakesWSKeysAndClearsPGKeys) {
  RuntimeConfig config = held();
  // The held mode beats the payload's "ws"; both belong to the HTTP group, so the ws_ keys are
  // read.
  config.source_connection_mode = "http";
  config.pg_host = "db";
  // Only the first price type has a local id, so it must survive while the second is filled from
  // the bundle.
  config.price_type_1_id = "local";
  config.price_type_1_name = "Chosen here";
  ASSERT_TRUE(ApplyBundle(config, withSource(R"({"_sync_revision": 6, "ws_base_url": " http://n ",
      "price_type_1_id": "p1", "price_type_1_name": "Retail", "price_type_2_id": "p2",
      "price_type_2_name": "Club"})"))
                  .has_value());
  EXPECT_EQ(config.ws_base_url, "http://n");
  // The source has no template key, so the default applies.
  EXPECT_EQ(config.ws_endpoint_template, "/hs/scanlume/product?barcode={barcode}");
  EXPECT_EQ(config.pg_host, "");
  // Clearing sets the port to 0, not to the default 5432 that a missing port gets in pg mode.
  EXPECT_EQ(config.pg_port, 0);
  EXPECT_EQ(config.price_type_1_id, "local");
  EXPECT_EQ(config.price_type_1_name, "Chosen here");
  EXPECT_EQ(config.price_type_2_id, "p2");
  EXPECT_EQ(config.price_type_2_name, "Club");
}

TEST_F(ApplyBundleTest, PGModeReadsThePortLeniently) {
  // The ports are raw JSON fragments, so quoted and bare numbers are both tried. Zero, negative,
  // non-numeric and null values fall back to 5432.
  for (auto [port, expected] :
       std::vector<std::pair<std::string, std::int64_t>>{{R"("5432")", 5432},
                                                         {"5432", 5432},
                                                         {"6432", 6432},
                                                         {"0", 5432},
                                                         {"-1", 5432},
                                                         {R"("none")", 5432},
                                                         {"null", 5432}}) {
    // A new configuration for each port, so a value from an earlier round cannot hide a failure.
    RuntimeConfig config = held();
    // The payload still says "ws"; the held mode wins, which is why the pg_ keys are read and the
    // old web address is cleared.
    config.source_connection_mode = "pg";
    ASSERT_TRUE(ApplyBundle(config, withSource(R"({"_sync_revision": 9, "pg_host": "db",
        "pg_port": )" + port + "}"))
                    .has_value());
    EXPECT_EQ(config.pg_port, expected) << port;
    EXPECT_EQ(config.pg_host, "db");
    EXPECT_EQ(config.ws_base_url, "");
    EXPECT_EQ(config.ws_endpoint_template, "");
  }
}

TEST_F(ApplyBundleTest, FirstBundleSetsOwnerModeAndPinsItsKey) {
  RuntimeConfig config = DefaultConfig();
  const SignedBundle bundle = signer_.bundle(samplePayload());
  ASSERT_TRUE(ApplyBundle(config, bundle).has_value());
  EXPECT_EQ(config.source_owner, "scanlume");
  EXPECT_EQ(config.source_connection_mode, "ws");
  // " Retail " arrives trimmed and in lower case.
  EXPECT_EQ(config.source_configuration, "retail");
  // Both trailing slashes of the central address are removed.
  EXPECT_EQ(config.server_url, "https://central.example");
  EXPECT_EQ(config.pinned_public_key, signer_.publicKey());
  EXPECT_EQ(config.ws_base_url, "http://1c.local");
  EXPECT_EQ(config.source_revision, 5);
  EXPECT_EQ(config.price_type_1_id, "p1");
  EXPECT_EQ(config.local_device_code, "7777");
  EXPECT_EQ(config.bundle.signature, bundle.signature);
  // Unknown keys have to be stored as well, or the canonical text checked after the file round
  // trip would change.
  EXPECT_EQ(config.bundle.payload.extra, bundle.payload.extra);

  // The stored bundle, written to the file and read back, still verifies.
  auto reread = parseConfig(serializeConfig(config));
  ASSERT_TRUE(reread.has_value());
  EXPECT_TRUE(verifyBundle(reread->config.pinned_public_key, reread->config.bundle).has_value());

  // Another key is refused from now on and nothing changes.
  Signer other;
  // Serialized forms are compared below, so a change to any saved setting would show.
  const RuntimeConfig before = config;
  auto refused = ApplyBundle(config, other.bundle(samplePayload()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "server public key changed");
  EXPECT_EQ(serializeConfig(config), serializeConfig(before));
}

TEST_F(ApplyBundleTest, BundleOfAnotherInstallationChangesNothing) {
  RuntimeConfig config = held();
  // The bundle is for "mgr-1" and its signature is good, so the refusal comes after verification
  // but before the first write; even the key is not pinned.
  config.installation_id = "mgr-2";
  const RuntimeConfig before = config;
  auto refused = ApplyBundle(config, signer_.bundle(samplePayload()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "bundle belongs to another installation");
  EXPECT_EQ(serializeConfig(config), serializeConfig(before));
}

TEST_F(ApplyBundleTest, OtherOwnerKeepsItsSourceSettings) {
  RuntimeConfig config = held();
  // With another owner the merge of source settings is skipped, so even revision 99 changes
  // nothing there.
  config.source_owner = "delivery";
  config.pg_host = "stale";
  config.local_device_code = "1111";
  ASSERT_TRUE(
      ApplyBundle(config, withSource(R"({"_sync_revision": 99, "ws_base_url": "x"})")).has_value());
  EXPECT_EQ(config.ws_base_url, "http://old.local");
  EXPECT_EQ(config.pg_host, "");  // inactive settings are still cleared
  // Key, server address and device code follow the bundle whoever owns the source settings.
  EXPECT_EQ(config.pinned_public_key, signer_.publicKey());
  EXPECT_EQ(config.server_url, "https://central.example");
  EXPECT_EQ(config.local_device_code, "7777");
}

TEST_F(ApplyBundleTest, DeviceCodeFallsBackToTheConfiguredThenTheBuiltInOne) {
  BundlePayload payload = samplePayload();
  // Settings are present but name no device code, so the held "1234" stays.
  payload.settings = json::Object{{"show_second_price", true}};
  RuntimeConfig config = held();
  config.local_device_code = "1234";
  ASSERT_TRUE(ApplyBundle(config, signer_.bundle(payload)).has_value());
  EXPECT_EQ(config.local_device_code, "1234");
  // With the held code emptied and no settings in the bundle, only the default is left. The second
  // bundle comes from the same signer, so the key pinned by the first still matches.
  config.local_device_code.clear();
  payload.settings.reset();
  ASSERT_TRUE(ApplyBundle(config, signer_.bundle(payload)).has_value());
  EXPECT_EQ(config.local_device_code, "6203");
}

}  // namespace
}  // namespace scanlume::runtimecfg
