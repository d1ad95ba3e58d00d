/*
 * Computes the client's side of a SCRAM-SHA-256 sign-in as text, leaving the sending to the
 * caller. The constructor fixes the client-first text, clientFinal derives the proof and stores
 * the signature to expect, and verifyServerFinal compares that signature and sets verified_. The
 * calls need this order, because the signature covers the earlier messages and is empty until
 * clientFinal succeeds.
 */
#include "internal/pgwire/scram.h"

#include <charconv>
#include <map>

#include "internal/crypto/crypto.h"
#include "internal/text/replace.h"

namespace scanlume::pgwire {
namespace {

// A multiple of three, so base64 gives 24 characters and no padding.
constexpr size_t kNonceBytes = 18;
// The output size of SHA-256, so PBKDF2 computes a single block.
constexpr size_t kKeyBytes = 32;

// "a=value,b=value": parts that are not a letter, "=" and a value are ignored; a repeated
// attribute keeps its last value.
std::map<char, std::string> parseAttributes(std::string_view message) {
  std::map<char, std::string> attributes;
  while (true) {
    size_t comma = message.find(',');
    std::string_view part = message.substr(0, comma);
    // Only the first "=" separates, so "s=QQ==" gives "QQ==". An empty value such as "v=" is not
    // stored and reads like a missing attribute.
    if (part.size() >= 3 && part[1] == '=') attributes[part[0]] = std::string(part.substr(2));
    if (comma == std::string_view::npos) break;
    message.remove_prefix(comma + 1);
  }
  return attributes;
}

Result<int> parseIterations(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits for a long long count as over the limit; "", "12x" and "0" get the other error
  // below.
  if (error == std::errc::result_out_of_range) return fail("bad SCRAM iteration count");
  if (error != std::errc() || end != text.data() + text.size() || value < 1) {
    return fail("bad SCRAM iteration");
  }
  // Checked before the cast, so the value fits an int.
  if (value > kMaxScramIterations) return fail("bad SCRAM iteration count");
  return static_cast<int>(value);
}

std::string xorBytes(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

}  // namespace

std::string ScramClient::newNonce() {
  std::string encoded = crypto::base64Encode(crypto::randomBytes(kNonceBytes));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return encoded;
}

ScramClient::ScramClient(std::string_view user, std::string password, std::string nonce)
    : password_(std::move(password)), nonce_(std::move(nonce)) {
  // "=" must be escaped first: in the other order "a,b" would become "a=2Cb" and then "a=3D2Cb".
  std::string escaped =
      text::replaceAll(text::replaceAll(std::string(user), "=", "=3D"), ",", "=2C");
  clientFirstBare_ = "n=" + escaped + ",r=" + nonce_;
}

Result<std::string> ScramClient::clientFinal(std::string_view serverFirst) {
  std::map<char, std::string> attributes = parseAttributes(serverFirst);
  // A missing attribute becomes an empty entry. The reference stays valid while the lookups below
  // insert into the map.
  const std::string& serverNonce = attributes['r'];
  if (!serverNonce.starts_with(nonce_)) return fail("SCRAM nonce mismatch");
  Result<std::string> salt = crypto::base64Decode(attributes['s']);
  if (!salt) return fail(salt.error());
  Result<int> iterations = parseIterations(attributes['i']);
  if (!iterations) return fail(iterations.error());

  Result<std::string> salted = crypto::pbkdf2HmacSha256(password_, *salt, *iterations, kKeyBytes);
  if (!salted) return fail(salted.error());
  std::string clientKey = crypto::hmacSha256(*salted, "Client Key");
  std::string storedKey = crypto::sha256(clientKey);
  // "biws" is the base64 form of "n,,", the prefix that clientFirst sends.
  std::string withoutProof = "c=biws,r=" + serverNonce;
  // The server's message goes in byte for byte; both sides must sign the same text.
  std::string authMessage = clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
  std::string proof = xorBytes(clientKey, crypto::hmacSha256(storedKey, authMessage));
  std::string serverKey = crypto::hmacSha256(*salted, "Server Key");
  expectedSignature_ = crypto::base64Encode(crypto::hmacSha256(serverKey, authMessage));
  return withoutProof + ",p=" + crypto::base64Encode(proof);
}

Result<void> ScramClient::verifyServerFinal(std::string_view serverFinal) {
  std::map<char, std::string> attributes = parseAttributes(serverFinal);
  if (!attributes['e'].empty()) return fail("SCRAM: " + attributes['e']);
  // Without the emptiness check, a message with no signature would match before clientFinal has
  // run.
  if (expectedSignature_.empty() ||
      !crypto::constantTimeEqual(attributes['v'], expectedSignature_)) {
    return fail("SCRAM server signature mismatch");
  }
  verified_ = true;
  return {};
}

}  // namespace scanlume::pgwire
