#pragma once

// The client side of SCRAM-SHA-256 (RFC 5802, RFC 7677) without channel binding.

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::pgwire {

// A server that asks for more PBKDF2 rounds than this could hold a worker far past every
// deadline; PostgreSQL's default is 4096.
inline constexpr int kMaxScramIterations = 1'000'000;

class ScramClient {
 public:
  // A fresh client nonce: 18 random bytes in unpadded base64 (24 characters).
  static std::string newNonce();

  ScramClient(std::string_view user, std::string password, std::string nonce);

  // "n,," followed by the client-first-bare message.
  std::string clientFirst() const { return "n,," + clientFirstBare_; }

  // Answers the server-first message with the client-final message (proof included) and
  // remembers the server signature to expect.
  Result<std::string> clientFinal(std::string_view serverFirst);

  // Checks the server-final message; only a matching signature completes the exchange.
  Result<void> verifyServerFinal(std::string_view serverFinal);

  bool verified() const { return verified_; }

 private:
  std::string password_;
  std::string nonce_;
  std::string clientFirstBare_;
  std::string expectedSignature_;
  bool verified_ = false;
};

}  // namespace scanlume::pgwire
