/*
 * Verifies Ed25519 and RSA signatures and encrypts with RSA-OAEP. Both verifiers check their
 * inputs first and then share one helper, which answers only true or false. Encryption reports the
 * OpenSSL reason when it fails, so the error queue has to be free of what failed verifications
 * left in it.
 */
#include <openssl/rsa.h>

#include "internal/crypto/crypto.h"
#include "internal/crypto/openssl_util.h"

namespace scanlume::crypto {

namespace {

// One-shot verification; `md` is null for Ed25519, which hashes internally.
bool verify(EVP_PKEY* key, const EVP_MD* md, int padding, std::string_view message,
            std::string_view signature) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Belongs to the digest context once EVP_DigestVerifyInit has set it, so it is not freed
  // separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // The steps stop at the first failure. A padding of 0 means that none is to be set, as for
  // Ed25519, where the RSA call would fail.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1 &&
            (padding == 0 || EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1) &&
            EVP_DigestVerify(ctx.get(), ubytes(signature), signature.size(), ubytes(message),
                             message.size()) == 1;
  // A refused signature can leave entries in the queue, and a later opensslError would report them
  // as its own reason.
  ERR_clear_error();
  return ok;
}

}  // namespace

bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64) {
  // The lengths are fixed by Ed25519: a 32-byte key and a 64-byte signature.
  if (publicKey32.size() != 32 || signature64.size() != 64) return false;
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ubytes(publicKey32),
                                              publicKey32.size());
  if (raw == nullptr) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  return verify(key.get(), nullptr, 0, message, signature64);
}

bool rsaPkcs1Sha256Verify(const PublicKey& key, std::string_view message,
                          std::string_view signature) {
  if (!key.isRsa()) return false;
  return verify(key.native(), EVP_sha256(), RSA_PKCS1_PADDING, message, signature);
}

Result<std::string> rsaOaepSha1Encrypt(const PublicKey& key, std::string_view plaintext) {
  if (!key.isRsa()) return fail("rsa-oaep encrypt: not an RSA key");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.native(), nullptr));
  size_t size = 0;
  // The last call has no output buffer and only asks for the size, which allocates `out` below.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, ubytes(plaintext), plaintext.size()) != 1) {
    return fail(opensslError("rsa-oaep encrypt"));
  }
  std::string out(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                       ubytes(plaintext), plaintext.size()) != 1) {
    return fail(opensslError("rsa-oaep encrypt"));
  }
  // The second call takes `size` as the room available and sets it to the bytes written.
  out.resize(size);
  return out;
}

}  // namespace scanlume::crypto
