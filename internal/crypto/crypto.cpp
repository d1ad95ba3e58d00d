/*
 * Wraps OpenSSL's digests, HMAC, PBKDF2, comparison and random source in functions on byte
 * strings. The one-shot digests share a single helper, and the hex forms and tokens are built on
 * the raw results. Functions that return a plain string have no way to report an error, so a
 * failed digest, HMAC or random draw there ends the process; key derivation returns its error
 * instead.
 */
#include "internal/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "internal/crypto/openssl_util.h"

namespace scanlume::crypto {

namespace {

// The buffer fits the largest digest OpenSSL has; size then receives the real length, so the
// result is cut to 20 bytes for SHA-1, 32 for SHA-256 and 16 for MD5.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) {
    // Only a broken OpenSSL installation fails a plain digest; carrying on would be unsound.
    std::fputs("crypto: digest failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string sha1(std::string_view data) {
  return digest(EVP_sha1(), data);
}
std::string sha256(std::string_view data) {
  return digest(EVP_sha256(), data);
}
std::string md5(std::string_view data) {
  return digest(EVP_md5(), data);
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256(data));
}
std::string md5Hex(std::string_view data) {
  return hexEncode(md5(data));
}

// The object owns the context until its destructor frees it; copying is deleted, as two owners
// would free it twice.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    std::fputs("crypto: digest failed\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_);
}

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(context_, data.data(), data.size());
}

// Finalizing closes the context, and nothing here starts it again, so call this once and give no
// more data afterwards.
std::string Sha256::finishHex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_, out, &size);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), size));
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char shifted right would index before the table. 0xff
  // gives 15 and 15, "ff".
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), ubytes(data), data.size(), out,
           &size) == nullptr) {
    std::fputs("crypto: hmac failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(out), size);
}

Result<std::string> pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                                     int iterations, size_t length) {
  // Refused before OpenSSL is called, as an error the caller can handle.
  if (iterations < 1) return fail("pbkdf2: iteration count must be positive");
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), ubytes(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return fail(opensslError("pbkdf2"));
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Texts of different length are told apart at once, so the length itself is not hidden.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Tokens and keys drawn from a failed source would be guessable: stop instead.
    std::fputs("crypto: secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string newToken() {
  // The first 30 bytes make 40 characters and the last two make 3, hence 43 without padding.
  return base64UrlEncode(randomBytes(32));
}

}  // namespace scanlume::crypto
