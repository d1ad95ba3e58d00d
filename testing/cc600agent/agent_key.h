#pragma once

// The Agent's RSA key pair: it signs proofs and opens the envelopes sealed for it.

#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/json/json.h"

struct evp_pkey_st;

namespace scanlume::cc600agent {

class AgentKey {
 public:
  // A fresh RSA key of `bits` bits with public exponent 65537.
  explicit AgentKey(int bits = 2048);
  // A key read from PEM ("PRIVATE KEY"); none when the text holds no key.
  static Result<AgentKey> fromPem(std::string_view pem);

  // Standard base64 of the DER SubjectPublicKeyInfo, as the Agent announces it.
  std::string publicKeyBase64() const;
  // Lower-case hex SHA-256 of that DER.
  std::string fingerprint() const;
  // The private key as PEM, for tools outside the process (openssl).
  std::string privatePem() const;

  // Standard base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature of `message`.
  std::string sign(std::string_view message) const;

  // The plain payload of an envelope ({id, alg, encrypted_key, nonce, ciphertext, ...}) sealed
  // for this key.
  Result<json::Value> openEnvelope(const json::Value& envelope) const;
  // The AES key inside an envelope's encrypted_key (base64).
  Result<std::string> unwrapKey(std::string_view encryptedKeyBase64) const;

 private:
  explicit AgentKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::string publicDer() const;
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace scanlume::cc600agent
