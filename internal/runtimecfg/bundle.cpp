/*
 * Checks a signed settings bundle and merges it into the runtime configuration. Verification
 * settles on one public key, checks the signature over either the transported bytes or the
 * payload's canonical form, and returns the payload that the signature covers. The merge stores
 * the key and the payload before it touches the source settings, because that step reads the
 * connection mode from the stored payload. Refusals come before the first write, so a rejected
 * bundle leaves the configuration as it was.
 */
#include "internal/runtimecfg/bundle.h"

#include "internal/crypto/crypto.h"
#include "internal/runtimecfg/built_in.h"
#include "internal/runtimecfg/bundle_values.h"
#include "internal/runtimecfg/source_mode.h"
#include "internal/text/text.h"

namespace scanlume::runtimecfg {
namespace {

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

std::string lowerTrimmed(std::string_view value) {
  return text::toLower(text::trim(value));
}

// Undecodable text and a wrong length give the same message, so callers pass one text for both.
Result<std::string> decodedOfSize(std::string_view text, size_t size, std::string_view message) {
  auto bytes = crypto::base64Decode(text);
  if (!bytes || bytes->size() != size) return fail(std::string(message));
  return std::move(*bytes);
}

// Whether the bundle's source settings replace the ones held: a higher revision, or the same one
// while nothing was changed locally; without revisions the change times decide the same way.
bool sourceIsNewer(const RuntimeConfig& config, std::int64_t updatedAt, std::int64_t revision) {
  // One rule serves revisions and times: with 5 held, 6 wins, 4 loses, and 5 wins unless there are
  // local edits.
  auto newer = [&](std::int64_t received, std::int64_t held) {
    return received > held || (received == held && !config.source_dirty);
  };
  // bundleInt64 gives 0 for a missing revision, so anything below 1 means there is none and the
  // times decide. With a revision present the times are not looked at.
  if (revision >= 1) return newer(revision, config.source_revision);
  return newer(updatedAt, config.source_updated_at_ms);
}

void takeSourceSettings(RuntimeConfig& config, const json::Object& source) {
  // The two fills below happen even when the bundle turns out not to be newer. A mode already held
  // wins over the bundle's.
  if (text::trim(config.source_connection_mode).empty()) {
    config.source_connection_mode = lowerTrimmed(config.bundle.payload.connection_mode);
  }
  if (text::trim(config.source_configuration).empty()) {
    config.source_configuration = lowerTrimmed(bundleString(source, "configuration", ""));
  }
  const std::int64_t updatedAt = bundleInt64(source, "_sync_updated_at_ms", 0);
  const std::int64_t revision = bundleInt64(source, "_sync_revision", 0);
  if (!sourceIsNewer(config, updatedAt, revision)) return;

  // Price types chosen locally are never replaced.
  if (text::trim(config.price_type_1_id).empty()) {
    // Id and name move as a pair, decided by the id alone, so a name never ends up beside another
    // type's id.
    config.price_type_1_id = bundleString(source, "price_type_1_id", "");
    config.price_type_1_name = bundleString(source, "price_type_1_name", "");
  }
  if (text::trim(config.price_type_2_id).empty()) {
    config.price_type_2_id = bundleString(source, "price_type_2_id", "");
    config.price_type_2_name = bundleString(source, "price_type_2_name", "");
  }
  // Only the active mode's group is read, and a key missing from the bundle resets its setting to
  // the fallback. The other group is left to clearInactiveSourceSettings.
  if (IsHTTPMode(SourceConnectionMode(config))) {
    config.ws_base_url = bundleString(source, "ws_base_url", "");
    config.ws_username = bundleString(source, "ws_username", "");
    config.ws_password = bundleString(source, "ws_password", "");
    config.ws_endpoint_template =
        bundleString(source, "ws_endpoint_template", kDefaultWSEndpointTemplate);
  } else {
    config.pg_host = bundleString(source, "pg_host", "");
    config.pg_port = bundlePositiveInt(source, "pg_port", kDefaultPGPort);
    config.pg_database = bundleString(source, "pg_database", "");
    config.pg_user = bundleString(source, "pg_user", "");
    config.pg_password = bundleString(source, "pg_password", "");
    config.pg_product_sql = bundleString(source, "pg_product_sql", "");
  }
  // A missing mark keeps the held one: after a bundle with only a newer time, revision 5 stays 5.
  if (updatedAt > 0) config.source_updated_at_ms = updatedAt;
  if (revision > 0) config.source_revision = revision;
  config.source_dirty = false;
}

}  // namespace

Result<VerifiedBundle> verifyBundle(std::string_view pinnedKey, const SignedBundle& bundle) {
  if (bundle.algorithm != "Ed25519") {
    return fail("unsupported algorithm " + text::quote(bundle.algorithm));
  }
  const std::string_view pinned = text::trim(pinnedKey);
  std::string keyText(text::trim(bundle.public_key));
  // The bundle's own key comes first, then the pinned one, then the configured default. A bundle
  // without a key is therefore checked with the pin.
  if (keyText.empty()) keyText = pinned;
  if (keyText.empty()) keyText = defaultCentralPublicKey.value();
  if (!pinned.empty() && pinned != keyText) return fail("server public key changed");

  auto key = decodedOfSize(keyText, kPublicKeySize, "server public key invalid");
  if (!key) return fail(key.error());
  auto signature = decodedOfSize(text::trim(bundle.signature), kSignatureSize, "bad signature");
  if (!signature) return fail(signature.error());

  VerifiedBundle verified{keyText, {}};
  const std::string_view signedPayload = text::trim(bundle.signed_payload_b64);
  if (signedPayload.empty()) {
    auto message = CanonicalJSON(bundle.payload);
    if (!message) return fail(message.error());
    if (!crypto::ed25519Verify(*key, *message, *signature)) {
      return fail("bundle signature mismatch");
    }
    verified.payload = bundle.payload;
  } else {
    // The signature covers these exact bytes, so they are verified before being parsed, and
    // bundle.payload is ignored.
    auto message = crypto::base64Decode(signedPayload);
    if (!message || message->empty()) return fail("signed payload invalid");
    if (!crypto::ed25519Verify(*key, *message, *signature)) {
      return fail("bundle signature mismatch");
    }
    auto value = json::parse(*message);
    if (!value) return fail("signed payload invalid");
    auto payload = json::decode<BundlePayload>(*value);
    if (!payload) return fail("signed payload invalid");
    verified.payload = std::move(*payload);
  }

  if (verified.payload.schema != kBundleSchema) return fail("unsupported bundle schema");
  const std::string& mode = verified.payload.connection_mode;
  // "pg" must match exactly, so "PG" is refused, while IsHTTPMode also accepts " WS ".
  if (mode != "pg" && !IsHTTPMode(mode)) return fail("bad connection mode");
  return verified;
}

Result<void> ApplyBundle(RuntimeConfig& config, const SignedBundle& bundle) {
  auto verified = verifyBundle(config.pinned_public_key, bundle);
  if (!verified) return fail(verified.error());
  const BundlePayload& payload = verified->payload;
  // The ids are compared only when both sides have one.
  if (!payload.installation_id.empty() && !config.installation_id.empty() &&
      payload.installation_id != config.installation_id) {
    return fail("bundle belongs to another installation");
  }

  config.pinned_public_key = verified->key;
  config.bundle = bundle;
  // The verified payload replaces the copied one, which may differ when signed bytes were sent.
  // From here on `payload` refers to a moved-from object; use `applied`.
  config.bundle.payload = std::move(verified->payload);
  const BundlePayload& applied = config.bundle.payload;

  std::string serverURL = applied.central_url;
  while (serverURL.ends_with('/')) serverURL.pop_back();
  config.server_url = std::move(serverURL);

  // Without an owner the bundle takes over, and its mode replaces even one already held. The next
  // condition then holds too, so a first bundle also delivers its source settings.
  if (lowerTrimmed(config.source_owner).empty()) {
    config.source_owner = "scanlume";
    config.source_connection_mode = lowerTrimmed(applied.connection_mode);
    if (applied.source) {
      config.source_configuration =
          lowerTrimmed(bundleString(*applied.source, "configuration", ""));
    }
  }
  if (lowerTrimmed(config.source_owner) == "scanlume" && applied.source) {
    takeSourceSettings(config, *applied.source);
  }
  // Runs for other owners as well, and after the merge, which may have just filled in the mode.
  clearInactiveSourceSettings(config);
  if (applied.settings) {
    config.local_device_code =
        bundleString(*applied.settings, "device_code", config.local_device_code);
  }
  // Also catches a device code that the bundle sends as empty text, since bundleString keeps that
  // instead of falling back.
  if (config.local_device_code.empty()) config.local_device_code = defaultLocalDeviceCode.value();
  return {};
}

}  // namespace scanlume::runtimecfg
