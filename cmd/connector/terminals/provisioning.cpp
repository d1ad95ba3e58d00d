/*
 * Checks that an announcement was signed by the key it carries, and encrypts payloads that only
 * the holder of that key can open. Both directions take the key through
 * parseProvisioningPublicKey, so a key too weak for a proof cannot receive an envelope either. The
 * functions keep no state; the current time is passed in.
 */
#include "cmd/connector/terminals/provisioning.h"

#include "internal/text/text.h"

namespace scanlume::terminals {

namespace {

constexpr std::size_t kMinKeyBytes = 200;
constexpr std::size_t kMaxKeyBytes = 2048;
constexpr int kMinModulusBits = 2048;
constexpr std::int64_t kProofWindowSeconds = 120;
constexpr std::size_t kMinNonceBytes = 12;
constexpr std::size_t kMaxNonceBytes = 96;
constexpr std::size_t kMaxAckBytes = 160;
constexpr std::size_t kMinSignatureBytes = 128;
constexpr std::size_t kMaxSignatureBytes = 512;

}  // namespace

// Every field brings its line feed even when empty, so an empty hardware id leaves two in a row
// and the later fields keep their places. Changing the order or the trimming would break every
// agent's signature.
std::string provisioningProofMessage(const DiscoveryAnnounce& announce) {
  // Needs a name of its own: the loop holds views, and a temporary string would be gone before
  // they are read.
  const std::string timestamp = std::to_string(announce.provisioning_timestamp);
  std::string message = "sl-agent-provision-v1";
  for (std::string_view field :
       {text::trim(announce.device_id), text::trim(announce.hardware_id),
        text::trim(announce.boot_id), std::string_view(timestamp),
        text::trim(announce.provisioning_nonce), text::trim(announce.provisioning_ack)}) {
    message += '\n';
    message += field;
  }
  return message;
}

Result<ProvisioningKey> parseProvisioningPublicKey(std::string_view text) {
  auto der = crypto::base64Decode(text::trim(text));
  if (!der || der->size() < kMinKeyBytes || der->size() > kMaxKeyBytes) {
    return fail(std::string(kInvalidProvisioningKey));
  }
  auto key = crypto::PublicKey::fromDer(*der);
  if (!key) return fail(std::string(kInvalidProvisioningKey));
  // The RSA test comes first, so size and exponent are asked only of an RSA key.
  if (!key->isRsa() || key->rsaModulusBits() < kMinModulusBits || key->rsaPublicExponent() < 3) {
    return fail(std::string(kWeakProvisioningKey));
  }
  return ProvisioningKey{std::move(*key), std::move(*der)};
}

std::string keyFingerprint(std::string_view der) {
  return crypto::sha256Hex(der);
}

std::optional<ProvenKey> verifyProvisioningProof(std::int64_t now,
                                                 const DiscoveryAnnounce& announce) {
  if (announce.agent_version_code < kProofVersionCode) return std::nullopt;
  const std::string_view keyText = text::trim(announce.provisioning_public_key);
  const std::string_view signatureText = text::trim(announce.provisioning_signature);
  if (keyText.empty() || signatureText.empty() || text::trim(announce.provisioning_nonce).empty()) {
    return std::nullopt;
  }
  // Both ends count: with now = 1000, timestamps from 880 to 1120 pass.
  if (announce.provisioning_timestamp < now - kProofWindowSeconds ||
      announce.provisioning_timestamp > now + kProofWindowSeconds) {
    return std::nullopt;
  }
  const std::size_t nonceBytes = announce.provisioning_nonce.size();
  if (nonceBytes < kMinNonceBytes || nonceBytes > kMaxNonceBytes ||
      announce.provisioning_ack.size() > kMaxAckBytes) {
    return std::nullopt;
  }
  auto key = parseProvisioningPublicKey(keyText);
  if (!key) return std::nullopt;
  auto signature = crypto::base64Decode(signatureText);
  // An RSA signature is as long as the modulus, 256 bytes for 2048 bits. The upper limit of 512
  // bytes means a key above 4096 bits may parse but can never prove an announcement.
  if (!signature || signature->size() < kMinSignatureBytes ||
      signature->size() > kMaxSignatureBytes) {
    return std::nullopt;
  }
  if (!crypto::rsaPkcs1Sha256Verify(key->key, provisioningProofMessage(announce), *signature)) {
    return std::nullopt;
  }
  return ProvenKey{std::string(keyText), keyFingerprint(key->der)};
}

std::string newEnvelopeID() {
  // 18 bytes are six groups of three, hence 24 characters with nothing to pad.
  return crypto::base64UrlEncode(crypto::randomBytes(18));
}

Result<SealedPayload> sealProvisioningPayload(std::string_view keyText,
                                              const json::Value& payload) {
  auto key = parseProvisioningPublicKey(keyText);
  if (!key) return std::unexpected(key.error());
  const std::string plain = json::write(payload, {.sortKeys = true});
  // GCM must never see the same nonce twice under one key, so both are drawn anew for each call.
  // RSA wraps only these 32 bytes, as OAEP with SHA-1 holds at most 214 bytes under a 2048-bit
  // key; the payload may be longer.
  const std::string aesKey = crypto::randomBytes(32);
  const std::string nonce = crypto::randomBytes(12);
  auto ciphertext = crypto::aes256GcmSeal(aesKey, nonce, plain);
  if (!ciphertext) return std::unexpected(ciphertext.error());
  auto wrapped = crypto::rsaOaepSha1Encrypt(key->key, aesKey);
  if (!wrapped) return std::unexpected(wrapped.error());
  return SealedPayload{crypto::base64Encode(*wrapped), crypto::base64Encode(nonce),
                       crypto::base64Encode(*ciphertext)};
}

// The members are listed in alphabetical order by hand; a new one belongs in its sorted place.
json::Value envelopeJSON(std::string_view id, const SealedPayload& sealed, std::int64_t expiresAt) {
  return json::Value::object({{"alg", kEnvelopeAlg},
                              {"ciphertext", sealed.ciphertext},
                              {"encrypted_key", sealed.encrypted_key},
                              {"expires_at", expiresAt},
                              {"id", id},
                              {"nonce", sealed.nonce}});
}

}  // namespace scanlume::terminals
