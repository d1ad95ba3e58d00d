/*
 * Checks the form of new session tokens, the reading of the core token file and the choice of
 * accepted origins.
 */
#include "manager/shell/web/tokens.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

TEST(Tokens, SessionTokenIs64LowerHexAndNewEachTime) {
  const std::string token = newLocalSession();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(token, newLocalSession());
}

TEST(Tokens, CoreTokenIsReadAtEveryUseAndMustHave64Characters) {
  testsupport::TempDir dir;
  const DataFolder folder{dir.path()};
  // No token file has been written yet, so the read must fail.
  EXPECT_FALSE(readCoreToken(folder));
  // With its line break the file has 64 bytes, but the token has 63 characters; the length must be
  // taken after trimming.
  ASSERT_TRUE(files::writeFileAtomic(folder.coreToken(), std::string(63, 'a') + "\n", 0600));
  auto shortToken = readCoreToken(folder);
  ASSERT_FALSE(shortToken);
  EXPECT_EQ(shortToken.error().message, "manager_core_session_token_invalid");
  ASSERT_TRUE(files::writeFileAtomic(folder.coreToken(), std::string(64, 'b') + "\n", 0600));
  EXPECT_EQ(readCoreToken(folder).value_or(""), std::string(64, 'b'));
}

TEST(Tokens, LoopbackOrigins) {
  for (std::string_view yes : {"", " null ", "http://localhost:5173", "https://127.0.0.1",
                               "http://[::1]:8097", "HTTP://LOCALHOST"}) {
    EXPECT_TRUE(isLoopbackOrigin(yes)) << yes;
  }
  // Several of these begin with a loopback address and go on with other text, so a test of the
  // prefix alone would let them through. Others have a scheme that is not http or https.
  for (std::string_view no :
       {"http://192.168.1.5:8097", "file://localhost", "chrome-extension://x",
        "http://evil.example", "::not a url::", "http://127.0.0.1.evil.example",
        "http://127.0.0.1x", "http://[::1].evil", "http://127.0.0.1:8097.evil.example"}) {
    EXPECT_FALSE(isLoopbackOrigin(no)) << no;
  }
}

}  // namespace
}  // namespace scanlume::manager
