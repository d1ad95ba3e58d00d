#pragma once

// Provisioning proofs and sealed envelopes: a CC600 Agent signs its announcements with an RSA
// key of its own, and the connector seals a terminal's token for exactly that key, so only the
// holder of the private key can open it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/connector/terminals/discovery_announce.h"
#include "internal/crypto/crypto.h"
#include "internal/errors/error.h"
#include "internal/json/json.h"

namespace scanlume::terminals {

inline constexpr std::string_view kEnvelopeAlg = "RSA-OAEP-SHA1+A256GCM";
inline constexpr std::string_view kInvalidProvisioningKey = "invalid_provisioning_public_key";
inline constexpr std::string_view kWeakProvisioningKey = "weak_provisioning_public_key";
// Agents sign their announcements from this version code on.
inline constexpr std::int64_t kProofVersionCode = 2900;

// The exact bytes an agent signs: "sl-agent-provision-v1" and the trimmed device id, hardware
// id, boot id, the timestamp in decimal, the trimmed nonce and ack, each after one line feed.
std::string provisioningProofMessage(const DiscoveryAnnounce& announce);

struct ProvisioningKey {
  crypto::PublicKey key;
  std::string der;  // the DER SubjectPublicKeyInfo
};

// An agent's key from standard base64 of its DER SubjectPublicKeyInfo (200 to 2048 bytes):
// kInvalidProvisioningKey for anything else, kWeakProvisioningKey for a key that is not RSA of
// at least 2048 bits with an exponent of at least 3.
Result<ProvisioningKey> parseProvisioningPublicKey(std::string_view text);

// Lower-case hex of the SHA-256 of the key's DER bytes.
std::string keyFingerprint(std::string_view der);

struct ProvenKey {
  std::string publicKey;    // the key text, trimmed
  std::string fingerprint;  // keyFingerprint of its DER
};

// The key that signed the announcement's proof text within 120 seconds of `now` (Unix
// seconds); none when any check fails. A failed proof is never an error: it is no proof.
std::optional<ProvenKey> verifyProvisioningProof(std::int64_t now,
                                                 const DiscoveryAnnounce& announce);

// 18 random bytes as unpadded base64url (24 characters).
std::string newEnvelopeID();

// The three base64 texts of a ProvisioningEnvelope; the caller adds id, alg and expires_at.
struct SealedPayload {
  std::string encrypted_key;
  std::string nonce;
  std::string ciphertext;
};

// The payload as compact JSON with sorted keys, encrypted with a fresh AES-256-GCM key and
// nonce; the AES key wrapped with RSA-OAEP (SHA-1) for the agent's key.
Result<SealedPayload> sealProvisioningPayload(std::string_view keyText, const json::Value& payload);

// An armed envelope as the agent receives it, keys in alphabetical order.
json::Value envelopeJSON(std::string_view id, const SealedPayload& sealed, std::int64_t expiresAt);

}  // namespace scanlume::terminals
