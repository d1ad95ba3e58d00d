#include "cmd/manager-core/front/session_token.h"

#include <gtest/gtest.h>

#include "internal/runtimecfg/test_support.h"

namespace scanlume::managercore {
namespace {

class SessionTokenTest : public runtimecfg::testing::DataDirTest {};

TEST_F(SessionTokenTest, EachStartWritesANewTokenOnlyTheOwnerCanRead) {
  runtimecfg::testing::UmaskScope umask(0);
  auto first = writeSessionToken(dir_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_EQ(get("manager-core-session.token"), *first + "\n");
  EXPECT_EQ(modeOf("manager-core-session.token"), 0600);

  auto second = writeSessionToken(dir_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(get("manager-core-session.token"), *second + "\n");
  // Nothing is left beside it.
  EXPECT_EQ(named("manager-core-session"), std::vector<std::string>{"manager-core-session.token"});
}

TEST_F(SessionTokenTest, MakesTheDataFolderPrivateWhenItIsMissing) {
  runtimecfg::testing::UmaskScope umask(0);
  auto token = writeSessionToken(dir_ / "new" / "data");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(modeOf("new/data"), 0700);
  EXPECT_EQ(get("new/data/manager-core-session.token"), *token + "\n");
}

TEST_F(SessionTokenTest, AFolderThatCannotBeMadeIsTheError) {
  put("file", "x");
  EXPECT_FALSE(writeSessionToken(dir_ / "file" / "data"));
}

}  // namespace
}  // namespace scanlume::managercore
