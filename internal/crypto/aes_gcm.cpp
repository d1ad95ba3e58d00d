/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP calls. Both directions go
 * through one set-up, which checks the sizes, loads key and nonce and feeds the additional data
 * before any message bytes; the text then follows in a single update. They differ in the tag at
 * the end of the sealed form: sealing reads it after the final call, opening hands it over before
 * that call, whose verdict decides whether the plaintext is returned.
 */
#include "internal/crypto/crypto.h"
#include "internal/crypto/openssl_util.h"

namespace scanlume::crypto {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

enum class Direction { kSeal, kOpen };

// Shared set-up and streaming of both directions; the caller handles the tag.
Result<CipherCtxPtr> start(Direction direction, std::string_view key, std::string_view nonce,
                           std::string_view aad) {
  // EVP takes bare pointers and reads 32 and 12 bytes whatever the views hold, so the sizes must
  // be settled first.
  if (key.size() != kKeySize) return fail("aes-256-gcm: key must be 32 bytes");
  if (nonce.size() != kNonceSize) return fail("aes-256-gcm: nonce must be 12 bytes");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int outLength = 0;
  int encrypt = direction == Direction::kSeal ? 1 : 0;
  // A null output pointer marks the input as additional data: authenticated, but neither encrypted
  // nor part of the output.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, ubytes(key), ubytes(nonce),
                        encrypt) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &outLength, ubytes(aad),
                                        static_cast<int>(aad.size())) != 1)) {
    return fail(opensslError("aes-256-gcm set-up"));
  }
  return ctx;
}

// GCM output is as long as its input, so one resize is enough; empty input succeeds without a
// call.
bool update(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  out.resize(in.size());
  int length = 0;
  return in.empty() || EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                                        ubytes(in), static_cast<int>(in.size())) == 1;
}

}  // namespace

Result<std::string> aes256GcmSeal(std::string_view key32, std::string_view nonce12,
                                  std::string_view plaintext, std::string_view aad) {
  auto ctx = start(Direction::kSeal, key32, nonce12, aad);
  if (!ctx) return fail(ctx.error());
  std::string out;
  unsigned char tail[kTagSize];  // GCM produces no output at the end; the buffer is a formality
  int tailLength = 0;
  unsigned char tag[kTagSize];
  // The order matters: the tag can be fetched only once the final call has completed it.
  if (!update(ctx->get(), plaintext, out) ||
      EVP_CipherFinal_ex(ctx->get(), tail, &tailLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return fail(opensslError("aes-256-gcm seal"));
  }
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return out;
}

Result<std::string> aes256GcmOpen(std::string_view key32, std::string_view nonce12,
                                  std::string_view sealed, std::string_view aad) {
  // Guards the subtraction below, which would wrap for 15 bytes; exactly 16 bytes is a sealed
  // empty message.
  if (sealed.size() < kTagSize) return fail("aes-256-gcm open: message too short");
  auto ctx = start(Direction::kOpen, key32, nonce12, aad);
  if (!ctx) return fail(ctx.error());
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  std::string out;
  unsigned char tail[kTagSize];
  int tailLength = 0;
  if (!update(ctx->get(), ciphertext, out) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return fail(opensslError("aes-256-gcm open"));
  }
  // This call compares the tags. Until it succeeds, the bytes in out are unauthenticated, so a
  // failure returns only an error.
  if (EVP_CipherFinal_ex(ctx->get(), tail, &tailLength) != 1) {
    ERR_clear_error();
    return fail("aes-256-gcm open: message authentication failed");
  }
  return out;
}

}  // namespace scanlume::crypto
