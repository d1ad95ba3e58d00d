/*
 * Holds an RSA key pair through OpenSSL, signs with it and opens what was sealed for it. An
 * envelope is opened in two stages: the private key recovers a wrapped AES key, and that key opens
 * the ciphertext, whose plain text is parsed as JSON. The announced public key and the fingerprint
 * come from the same DER bytes. Copies of an AgentKey share one EVP_PKEY, which is freed with the
 * last of them.
 */
#include "testing/cc600agent/agent_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "internal/crypto/crypto.h"

namespace scanlume::cc600agent {

namespace {

const unsigned char* ubytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// Copies the text out, because BIO_get_mem_data only points into a buffer that the BIO owns.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

}  // namespace

AgentKey::AgentKey(int bits)
    : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free) {
  if (!key_) throw std::runtime_error("RSA key generation failed");
}

Result<AgentKey> AgentKey::fromPem(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so pem has to stay valid until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return fail("no private key in the PEM text");
  return AgentKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::string AgentKey::publicDer() const {
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself, so it is released with OPENSSL_free once
  // the bytes are copied.
  const int size = i2d_PUBKEY(key_.get(), &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string AgentKey::publicKeyBase64() const {
  return crypto::base64Encode(publicDer());
}

std::string AgentKey::fingerprint() const {
  return crypto::sha256Hex(publicDer());
}

std::string AgentKey::privatePem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is passed, so the key is written unencrypted and fromPem can read it back without a
  // password.
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string AgentKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
  // The call without a buffer only reports the room needed; the second one signs. A 2048-bit key
  // gives 256 bytes, which become 344 base64 characters.
  EVP_DigestSign(md.get(), nullptr, &size, ubytes(message), message.size());
  std::string signature(size, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 ubytes(message), message.size());
  signature.resize(size);
  return crypto::base64Encode(signature);
}

Result<std::string> AgentKey::unwrapKey(std::string_view encryptedKeyBase64) const {
  auto wrapped = crypto::base64Decode(encryptedKeyBase64);
  if (!wrapped) return std::unexpected(wrapped.error());
  Ctx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr), EVP_PKEY_CTX_free);
  // SHA-1 for both the OAEP digest and the mask function matches the alg name that openEnvelope
  // accepts.
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return fail("OAEP set-up failed");
  }
  std::size_t size = 0;
  // The size reported here is an upper bound, not the length of the plain text. With a 2048-bit
  // key it can be 256 while a wrapped AES-256 key has 32 bytes, hence the resize after the second
  // call.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, ubytes(*wrapped), wrapped->size()) != 1) {
    return fail("OAEP decryption failed");
  }
  std::string plain(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &size,
                       ubytes(*wrapped), wrapped->size()) != 1) {
    return fail("OAEP decryption failed");
  }
  plain.resize(size);
  return plain;
}

Result<json::Value> AgentKey::openEnvelope(const json::Value& envelope) const {
  // An absent field and one that is not a string both read as empty text, so an envelope without
  // alg is refused by the check below.
  auto text = [&](std::string_view key) {
    const json::Value* value = envelope.find(key);
    return value && value->isString() ? value->asString() : std::string();
  };
  if (text("alg") != "RSA-OAEP-SHA1+A256GCM") return fail("unknown envelope alg");
  auto aesKey = unwrapKey(text("encrypted_key"));
  if (!aesKey) return std::unexpected(aesKey.error());
  auto nonce = crypto::base64Decode(text("nonce"));
  auto sealed = crypto::base64Decode(text("ciphertext"));
  if (!nonce || !sealed) return fail("envelope fields are not base64");
  auto plain = crypto::aes256GcmOpen(*aesKey, *nonce, *sealed);
  if (!plain) return std::unexpected(plain.error());
  return json::parse(*plain);
}

}  // namespace scanlume::cc600agent
