/*
 * Runs the token functions against the fixture's data folder and checks the token's form, the
 * file's content and the modes of file and folder.
 */
#include "cmd/manager-core/front/session_token.h"

#include <gtest/gtest.h>

#include "internal/runtimecfg/test_support.h"

namespace scanlume::managercore {
namespace {

class SessionTokenTest : public runtimecfg::testing::DataDirTest {};

TEST_F(SessionTokenTest, EachStartWritesANewTokenOnlyTheOwnerCanRead) {
  // With the umask cleared, the mode checked below is the one the code asks for. A umask of 077
  // would turn 0666 into 0600 and hide a wrong mode.
  runtimecfg::testing::UmaskScope umask(0);
  const std::string first = newSessionToken();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  auto written = writeSessionToken(dir_, first);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(get("manager-core-session.token"), first + "\n");
  EXPECT_EQ(modeOf("manager-core-session.token"), 0600);

  const std::string second = newSessionToken();
  EXPECT_NE(second, first);
  ASSERT_TRUE(writeSessionToken(dir_, second));
  EXPECT_EQ(get("manager-core-session.token"), second + "\n");
  // Nothing is left beside it.
  EXPECT_EQ(named("manager-core-session"), std::vector<std::string>{"manager-core-session.token"});
}

TEST_F(SessionTokenTest, MakesTheDataFolderPrivateWhenItIsMissing) {
  runtimecfg::testing::UmaskScope umask(0);
  const std::string token = newSessionToken();
  // Neither "new" nor "data" exists, so the parent has to be made as well.
  auto written = writeSessionToken(dir_ / "new" / "data", token);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(modeOf("new/data"), 0700);
  EXPECT_EQ(get("new/data/manager-core-session.token"), token + "\n");
}

TEST_F(SessionTokenTest, AFolderThatCannotBeMadeIsTheError) {
  // A regular file stands where a parent folder is needed, so no folder can be made below it.
  put("file", "x");
  EXPECT_FALSE(writeSessionToken(dir_ / "file" / "data", newSessionToken()));
}

}  // namespace
}  // namespace scanlume::managercore
