/*
 * Checks key parsing, RSA signature verification and OAEP encryption against OpenSSL itself. The
 * suite generates one RSA and one Ed25519 key pair, which the tests share and must not change.
 * Helpers export the public halves for the code under test and do the private-key work, signing
 * and decrypting, that it has no part in.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "internal/crypto/crypto.h"

namespace scanlume::crypto {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A key pair made by OpenSSL stands in for an agent's key.
class RsaKeyTest : public ::testing::Test {
 protected:
  // Runs once for the suite, as generating an RSA key is slow compared with the checks.
  static void SetUpTestSuite() {
    // The key size is read as a variadic argument of type size_t, so a plain int literal would
    // have the wrong type.
    rsa2048_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ed25519_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(rsa2048_, nullptr);
    ASSERT_NE(ed25519_, nullptr);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(rsa2048_);
    EVP_PKEY_free(ed25519_);
  }

  // The expected DER, taken straight from OpenSSL so that PublicKey::der() is compared with an
  // independent result.
  static std::string spki(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    int size = i2d_PUBKEY(key, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(size));
    OPENSSL_free(out);
    return der;
  }

  // BIO_get_mem_data only points into the BIO's own buffer, so the text is copied before the BIO
  // is freed.
  static std::string pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
  }

  // Signs with the RSA key over SHA-256; PKCS#1 v1.5 is OpenSSL's default padding here. The first
  // EVP_DigestSign call has no output buffer and only reports the size needed, 256 bytes for a
  // 2048-bit key; the second writes the signature.
  static std::string sign(std::string_view message) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, rsa2048_);
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    std::string signature(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return signature;
  }

  // Decrypts with the private RSA key, using `md` for both the OAEP hash and MGF1. Failure is
  // returned as the text "<failed>", so a test can compare either outcome with one EXPECT_EQ.
  static std::string oaepDecrypt(std::string_view ciphertext, const EVP_MD* md) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa2048_, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md);
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
    // Larger than the 256 bytes a 2048-bit key can need; EVP_PKEY_decrypt sets `size` to the real
    // plaintext length, and the string is cut to it.
    std::string out(512, '\0');
    size_t size = out.size();
    int ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                              reinterpret_cast<const unsigned char*>(ciphertext.data()),
                              ciphertext.size());
    EVP_PKEY_CTX_free(ctx);
    if (ok != 1) return "<failed>";
    out.resize(size);
    return out;
  }

  static inline EVP_PKEY* rsa2048_ = nullptr;
  static inline EVP_PKEY* ed25519_ = nullptr;
};

TEST_F(RsaKeyTest, ParsesDerAndPemAlike) {
  auto fromDer = PublicKey::fromDer(spki(rsa2048_));
  auto fromPem = PublicKey::fromPem(pem(rsa2048_));
  ASSERT_TRUE(fromDer.has_value()) << fromDer.error().message;
  ASSERT_TRUE(fromPem.has_value()) << fromPem.error().message;
  // Writing the key out again must give the same bytes whichever format it came from.
  EXPECT_EQ(fromDer->der(), spki(rsa2048_));
  EXPECT_EQ(fromPem->der(), spki(rsa2048_));
  EXPECT_TRUE(fromDer->isRsa());
  EXPECT_EQ(fromDer->rsaModulusBits(), 2048);
  EXPECT_EQ(fromDer->rsaPublicExponent(), 65537u);

  auto ed = PublicKey::fromDer(spki(ed25519_));
  ASSERT_TRUE(ed.has_value());
  EXPECT_FALSE(ed->isRsa());
  // An Ed25519 key has a bit size too, but the RSA getter must answer 0 for it.
  EXPECT_EQ(ed->rsaModulusBits(), 0);
}

TEST_F(RsaKeyTest, RefusesMalformedKeys) {
  std::string der = spki(rsa2048_);
  EXPECT_FALSE(PublicKey::fromDer("").has_value());
  // One byte short, the outer length promises more than is there. With one byte added, the key
  // itself parses and only the trailing-data check refuses it.
  EXPECT_FALSE(PublicKey::fromDer(der.substr(0, der.size() - 1)).has_value());
  EXPECT_FALSE(PublicKey::fromDer(der + "x").has_value());
  // Raw DER has no PEM markers; the next input has them, but its content is no key.
  EXPECT_FALSE(PublicKey::fromPem(der).has_value());
  EXPECT_FALSE(PublicKey::fromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")
                   .has_value());
}

TEST_F(RsaKeyTest, VerifiesPkcs1Sha256Signatures) {
  auto key = PublicKey::fromDer(spki(rsa2048_));
  ASSERT_TRUE(key.has_value());
  std::string signature = sign("agent proof");
  EXPECT_TRUE(rsaPkcs1Sha256Verify(*key, "agent proof", signature));
  EXPECT_FALSE(rsaPkcs1Sha256Verify(*key, "agent proof!", signature));
  std::string tampered = signature;
  // Flipping a single bit keeps the length right, so the refusal comes from the signature check
  // itself.
  tampered[0] ^= 0x01;
  EXPECT_FALSE(rsaPkcs1Sha256Verify(*key, "agent proof", tampered));
  EXPECT_FALSE(rsaPkcs1Sha256Verify(*key, "agent proof", ""));

  // The RSA verifier must turn away another key type instead of trying the signature with it.
  auto ed = PublicKey::fromDer(spki(ed25519_));
  EXPECT_FALSE(rsaPkcs1Sha256Verify(*ed, "agent proof", signature));
}

TEST_F(RsaKeyTest, OaepSha1EncryptsForThePrivateKey) {
  auto key = PublicKey::fromDer(spki(rsa2048_));
  ASSERT_TRUE(key.has_value());
  const std::string secret(32, '\x5a');
  auto first = rsaOaepSha1Encrypt(*key, secret);
  auto second = rsaOaepSha1Encrypt(*key, secret);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value());
  // An RSA ciphertext is as long as the modulus: 2048 / 8 = 256 bytes, whatever the length of the
  // secret.
  EXPECT_EQ(first->size(), 256u);
  EXPECT_NE(*first, *second);  // randomised padding
  EXPECT_EQ(oaepDecrypt(*first, EVP_sha1()), secret);
  // Decrypting with SHA-256 must fail, which shows that SHA-1 was really the hash used.
  EXPECT_EQ(oaepDecrypt(*first, EVP_sha256()), "<failed>");

  // With SHA-1, OAEP leaves 256 - 2 * 20 - 2 = 214 bytes for the plaintext, so 300 do not fit.
  EXPECT_FALSE(rsaOaepSha1Encrypt(*key, std::string(300, 'x')).has_value());
  auto ed = PublicKey::fromDer(spki(ed25519_));
  EXPECT_FALSE(rsaOaepSha1Encrypt(*ed, secret).has_value());
}

}  // namespace
}  // namespace scanlume::crypto
