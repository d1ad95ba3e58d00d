#include "internal/crypto/crypto.h"

namespace scanlume::crypto {

std::string sha1(std::string_view) {
  return {};
}
std::string sha256(std::string_view) {
  return {};
}
std::string md5(std::string_view) {
  return {};
}
std::string sha256Hex(std::string_view) {
  return {};
}
std::string md5Hex(std::string_view) {
  return {};
}
std::string hexEncode(std::string_view) {
  return {};
}
std::string hmacSha256(std::string_view, std::string_view) {
  return {};
}
Result<std::string> pbkdf2HmacSha256(std::string_view, std::string_view, int, size_t) {
  return fail("not implemented");
}
bool constantTimeEqual(std::string_view, std::string_view) {
  return false;
}
std::string randomBytes(size_t) {
  return {};
}
std::string newToken() {
  return {};
}
std::string base64Encode(std::string_view) {
  return {};
}
Result<std::string> base64Decode(std::string_view) {
  return fail("not implemented");
}
std::string base64UrlEncode(std::string_view) {
  return {};
}
Result<std::string> base64UrlDecode(std::string_view) {
  return fail("not implemented");
}
bool ed25519Verify(std::string_view, std::string_view, std::string_view) {
  return false;
}
Result<PublicKey> PublicKey::fromDer(std::string_view) {
  return fail("not implemented");
}
Result<PublicKey> PublicKey::fromPem(std::string_view) {
  return fail("not implemented");
}
bool PublicKey::isRsa() const {
  return false;
}
int PublicKey::rsaModulusBits() const {
  return 0;
}
uint64_t PublicKey::rsaPublicExponent() const {
  return 0;
}
std::string PublicKey::der() const {
  return {};
}
bool rsaPkcs1Sha256Verify(const PublicKey&, std::string_view, std::string_view) {
  return false;
}
Result<std::string> rsaOaepSha1Encrypt(const PublicKey&, std::string_view) {
  return fail("not implemented");
}
Result<std::string> aes256GcmSeal(std::string_view, std::string_view, std::string_view,
                                  std::string_view) {
  return fail("not implemented");
}
Result<std::string> aes256GcmOpen(std::string_view, std::string_view, std::string_view,
                                  std::string_view) {
  return fail("not implemented");
}

}  // namespace scanlume::crypto
