#pragma once

// Hashes, MACs, key derivation, random bytes, base64, signatures and sealing, all through
// OpenSSL's EVP layer. Byte strings are carried in std::string / std::string_view.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/error.h"

struct evp_pkey_st;
struct evp_md_ctx_st;

namespace scanlume::crypto {

// Digests (raw bytes).
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
std::string md5(std::string_view data);

// Lower-case hex of the digest.
std::string sha256Hex(std::string_view data);
std::string md5Hex(std::string_view data);

// SHA-256 of data that arrives in pieces (a download, a large file).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // Lower-case hex of the digest of everything given; ends the hashing.
  std::string finishHex();

 private:
  evp_md_ctx_st* context_;
};

// Lower-case hex of arbitrary bytes.
std::string hexEncode(std::string_view bytes);

std::string hmacSha256(std::string_view key, std::string_view data);

// PBKDF2 (RFC 8018) with HMAC-SHA-256.
Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                     int iterations, size_t length);

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Bytes from the secure random source; aborts the process if the source fails, since
// nothing sound can follow without it.
std::string randomBytes(size_t n);

// 32 random bytes as unpadded base64url: 43 characters.
std::string newToken();

// Standard alphabet with "=" padding. Decoding is strict: the length must be a multiple of
// four, padding only at the end, no other characters, and unused trailing bits must be zero.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

// URL-safe alphabet without padding; decoding refuses padding and foreign characters.
std::string base64UrlEncode(std::string_view bytes);
Result<std::string> base64UrlDecode(std::string_view text);

// RFC 8032 Ed25519 verification; false for keys or signatures of the wrong size.
bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64);

// A public key read from a DER SubjectPublicKeyInfo or its PEM form ("PUBLIC KEY").
class PublicKey {
 public:
  static Result<PublicKey> fromDer(std::string_view der);
  static Result<PublicKey> fromPem(std::string_view pem);

  bool isRsa() const;
  // Size of the RSA modulus in bits; 0 for other key types.
  int rsaModulusBits() const;
  // The RSA public exponent, UINT64_MAX when it does not fit; 0 for other key types.
  uint64_t rsaPublicExponent() const;
  // The DER SubjectPublicKeyInfo.
  std::string der() const;

  evp_pkey_st* native() const { return key_.get(); }

 private:
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

// RSASSA-PKCS1-v1_5 with SHA-256 over the message; false on any mismatch or non-RSA key.
bool rsaPkcs1Sha256Verify(const PublicKey& key, std::string_view message,
                          std::string_view signature);

// RSAES-OAEP with SHA-1 for the hash and MGF1, empty label.
Result<std::string> rsaOaepSha1Encrypt(const PublicKey& key, std::string_view plaintext);

// AES-256-GCM with a 12-byte nonce; the sealed form is the ciphertext followed by the 16-byte tag.
Result<std::string> aes256GcmSeal(std::string_view key32, std::string_view nonce12,
                                  std::string_view plaintext, std::string_view aad = {});
Result<std::string> aes256GcmOpen(std::string_view key32, std::string_view nonce12,
                                  std::string_view sealed, std::string_view aad = {});

}  // namespace scanlume::crypto
