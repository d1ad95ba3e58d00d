/*
 * Reads public keys from DER or PEM, answers questions about their RSA parameters and writes them
 * back as DER. Both ways in end in a key whose deleter is EVP_PKEY_free. The RSA getters go
 * through isRsa first and give 0 for other key types.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>

#include "internal/crypto/crypto.h"
#include "internal/crypto/openssl_util.h"

namespace scanlume::crypto {

namespace {

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
  return {key, EVP_PKEY_free};
}

// The DER must be exactly one SubjectPublicKeyInfo: trailing bytes would let two
// texts name the same key.
Result<std::shared_ptr<EVP_PKEY>> parseSpki(std::string_view der) {
  const unsigned char* cursor = ubytes(der);
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
  if (key == nullptr) return fail(opensslError("parse public key"));
  // Owned before the trailing-data check, so that the early return frees the key. d2i_PUBKEY has
  // moved the cursor past what it consumed: one extra byte leaves it one short of the end.
  auto owned = own(key);
  if (cursor != ubytes(der) + der.size()) return fail("parse public key: trailing data");
  return owned;
}

}  // namespace

Result<PublicKey> PublicKey::fromDer(std::string_view der) {
  auto key = parseSpki(der);
  if (!key) return fail(key.error());
  return PublicKey(*key);
}

Result<PublicKey> PublicKey::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail(opensslError("parse public key"));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return fail(opensslError("parse public key"));
  return PublicKey(own(key));
}

bool PublicKey::isRsa() const {
  return EVP_PKEY_is_a(key_.get(), "RSA") == 1;
}

int PublicKey::rsaModulusBits() const {
  return isRsa() ? EVP_PKEY_get_bits(key_.get()) : 0;
}

uint64_t PublicKey::rsaPublicExponent() const {
  if (!isRsa()) return 0;
  BIGNUM* exponent = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &exponent) != 1) return 0;
  // An exponent wider than 64 bits is reported as the largest uint64_t, not cut down to its low
  // bits, which could look like an ordinary value.
  uint64_t value = BN_num_bits(exponent) > 64 ? std::numeric_limits<uint64_t>::max()
                                              : static_cast<uint64_t>(BN_get_word(exponent));
  BN_free(exponent);
  return value;
}

std::string PublicKey::der() const {
  // A null `out` makes i2d_PUBKEY allocate the buffer, so it must be released with OPENSSL_free
  // once copied.
  unsigned char* out = nullptr;
  int size = i2d_PUBKEY(key_.get(), &out);
  if (size <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
  OPENSSL_free(out);
  return der;
}

}  // namespace scanlume::crypto
