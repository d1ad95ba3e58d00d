#include "cmd/manager-core/front/core_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/runtimecfg/test_support.h"

namespace scanlume::managercore {
namespace {

class CoreLogTest : public runtimecfg::testing::DataDirTest {};

TEST_F(CoreLogTest, ALineReachesTheFileWhenStandardErrorIsGone) {
  CoreLog coreLog(path("manager-core.log"));
  const int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  log::write("manager_data_hub startup_error=\"x\"");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  const std::string written = get("manager-core.log");
  EXPECT_TRUE(written.ends_with(" manager_data_hub startup_error=\"x\"\n")) << written;
}

TEST_F(CoreLogTest, AnOverlongBlockKeepsItsEdgesAroundTheNotice) {
  CoreLog coreLog(path("manager-core.log"));
  const std::string marker = "\n" + std::string(kLogCutNotice) + "\n";
  ASSERT_EQ(marker.size(), 79u);
  const std::string block = std::string(262144, 'a') + "b" + std::string(262144, 'c');
  auto taken = coreLog.file().write(block);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 524289u);
  EXPECT_EQ(get("manager-core.log"), std::string(262144, 'a') + marker + std::string(262144, 'c'));
}

TEST_F(CoreLogTest, TheFileGoesElsewhereWhenTheDataFolderRefusesIt) {
  EXPECT_EQ(chooseLogFile(dir_), dir_ / "manager-core.log");
  EXPECT_TRUE(exists("manager-core.log"));

  put("not-a-folder", "x");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(chooseLogFile(dir_ / "not-a-folder"),
            dir_ / "config/Scanlume Manager/manager-core.log");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "config/Scanlume Manager"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace scanlume::managercore
