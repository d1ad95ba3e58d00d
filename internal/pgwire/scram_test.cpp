/*
 * Runs ScramClient through the published RFC 7677 exchange and then through altered server
 * messages, checking the error text and that verified() stays false. A fixed nonce makes proof and
 * signature reproducible, so the results can be compared with constants.
 */
#include "internal/pgwire/scram.h"

#include <gtest/gtest.h>

namespace scanlume::pgwire {
namespace {

// The exchange printed in RFC 7677, section 3.
constexpr std::string_view kNonce = "rOprNGfwEbeRWgbNEkqO";
// The server's nonce begins with kNonce, as clientFinal demands; 4096 is the round count.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The nonce is the server's whole one, not just the client's part.
constexpr std::string_view kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr std::string_view kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// A new client for each use, so no stored signature or verified state passes from one case to the
// next.
ScramClient rfcClient() {
  return ScramClient("user", "pencil", std::string(kNonce));
}

TEST(Scram, Rfc7677Exchange) {
  ScramClient client = rfcClient();
  EXPECT_EQ(client.clientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  Result<std::string> final = client.clientFinal(kServerFirst);
  ASSERT_TRUE(final) << final.error().message;
  EXPECT_EQ(*final, kClientFinal);
  // Sending the proof is not enough: the server has yet to show its signature.
  EXPECT_FALSE(client.verified());
  ASSERT_TRUE(client.verifyServerFinal(kServerFinal));
  EXPECT_TRUE(client.verified());
}

TEST(Scram, NewNonceIsTwentyFourBase64Characters) {
  std::string a = ScramClient::newNonce();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  // Two calls must differ, which a constant nonce of the right length would not.
  EXPECT_NE(a, ScramClient::newNonce());
}

TEST(Scram, UserNameIsEscaped) {
  // The "=" becomes "=3D" and the comma "=2C", so the name cannot end its attribute early.
  EXPECT_EQ(ScramClient("a=b,c", "", "N").clientFirst(), "n,,n=a=3Db=2Cc,r=N");
}

TEST(Scram, RefusesHostileServerFirst) {
  struct Case {
    std::string serverFirst;
    std::string error;
  };
  // The second nonce lacks the last letter of the client's, and the third message has none. The
  // valid nonces add "xyz", so those cases get as far as the round count: 1000001 is one above the
  // limit, and the last number overflows a long long.
  const Case cases[] = {
      {"r=someoneelse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "SCRAM nonce mismatch"},
      {"r=rOprNGfwEbeRWgbNEkq,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "SCRAM nonce mismatch"},
      {"s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "SCRAM nonce mismatch"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0", "bad SCRAM iteration"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=many", "bad SCRAM iteration"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==", "bad SCRAM iteration"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001",
       "bad SCRAM iteration count"},
      {"r=rOprNGfwEbeRWgbNEkqOxyz,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999999999999999",
       "bad SCRAM iteration count"},
  };
  for (const Case& c : cases) {
    Result<std::string> final = rfcClient().clientFinal(c.serverFirst);
    ASSERT_FALSE(final) << c.serverFirst;
    EXPECT_EQ(final.error().message, c.error) << c.serverFirst;
  }
}

// The text comes from the base64 decoder, so the test asks only that there is one.
TEST(Scram, BadSaltGivesTheDecodingError) {
  Result<std::string> final = rfcClient().clientFinal("r=rOprNGfwEbeRWgbNEkqOx,s=***,i=4096");
  ASSERT_FALSE(final);
  EXPECT_FALSE(final.error().message.empty());
}

TEST(Scram, RefusesServerFinalWithoutTheRightSignature) {
  struct Case {
    std::string serverFinal;
    std::string error;
  };
  // "v=" counts as no signature at all. The last case carries the right signature beside an error,
  // and the error wins.
  const Case cases[] = {
      {"", "SCRAM server signature mismatch"},
      {"v=", "SCRAM server signature mismatch"},
      {"v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", "SCRAM server signature mismatch"},
      {"e=invalid-proof", "SCRAM: invalid-proof"},
      {"e=other-error,v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", "SCRAM: other-error"},
  };
  for (const Case& c : cases) {
    ScramClient client = rfcClient();
    // Must succeed first, so that the refusal below comes from the server-final message and not
    // from a missing expected signature.
    ASSERT_TRUE(client.clientFinal(kServerFirst));
    Result<void> verified = client.verifyServerFinal(c.serverFinal);
    ASSERT_FALSE(verified) << c.serverFinal;
    EXPECT_EQ(verified.error().message, c.error);
    EXPECT_FALSE(client.verified());
  }
}

TEST(Scram, ServerFinalBeforeServerFirstIsRefused) {
  ScramClient client = rfcClient();
  // The signature is the right one for this exchange, but the client has not yet computed what to
  // expect.
  EXPECT_FALSE(client.verifyServerFinal(kServerFinal));
  EXPECT_FALSE(client.verified());
}

}  // namespace
}  // namespace scanlume::pgwire
