/*
 * Checks the bytes and type codes that registry reads return from a JSON file, the error cases,
 * and the fallback to /etc/machine-id. The fixture writes the file into a temporary folder and
 * points the environment variable at it, then unsets the variable after the test so that the next
 * one starts without a file. The fallback for the program data folder is checked here too.
 */
#include "internal/platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/known_folders.h"
#include "internal/text/text.h"
#include "testing/support/temp_dir.h"

namespace scanlume::platform {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(std::string(kRegistryFile.envName()).c_str()); }
  void useFile(std::string_view content) {
    std::ofstream(file_) << content;
    ::setenv(std::string(kRegistryFile.envName()).c_str(), file_.c_str(), 1);
  }

  testsupport::TempDir dir_;
  // Declared after dir_, because its initial value needs the folder's path.
  fs::path file_ = dir_.path() / "registry.json";
};

TEST_F(RegistryTest, FileValuesKeepTheirRegistryForm) {
  // Key and value names differ in case from those asked for below, so the lookup must ignore case
  // at both levels.
  useFile(R"({"software\\microsoft\\CRYPTOGRAPHY": {"MachineGuid": "AB-é😀", "Count": 7}})");
  auto guid = readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "machineguid");
  ASSERT_TRUE(guid.has_value()) << guid.error().message;
  EXPECT_EQ(guid->type, kRegString);
  // UTF-16LE with a surrogate pair for the emoji and a terminating NUL.
  EXPECT_EQ(guid->data, std::string("A\0B\0-\0\xE9\0\x3D\xD8\x00\xDE\0\0", 14));
  // The data has 14 bytes: four 2-byte units, 4 bytes for the emoji and 2 for the NUL; the first
  // 12 are the text.
  EXPECT_EQ(text::utf16LeToUtf8(guid->data.substr(0, 12)), "AB-é😀");

  auto count = readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "Count");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->type, kRegDword);
  EXPECT_EQ(count->data, std::string("\x07\0\0\0", 4));
}

TEST_F(RegistryTest, MissingOrUnreadableValuesAreErrors) {
  useFile(R"({"SOFTWARE\\Microsoft\\Cryptography": {"Other": "x", "List": [1]}})");
  EXPECT_FALSE(readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"));
  EXPECT_FALSE(readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "List"));
  EXPECT_FALSE(readLocalMachineValue("SOFTWARE\\Other", "Other"));
  // "Other" was readable in the previous content, so its failure now comes from the parse.
  useFile("not json");
  EXPECT_FALSE(readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "Other"));
}

TEST_F(RegistryTest, WithoutFileMachineGuidComesFromMachineId) {
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
  auto guid = readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_TRUE(guid.has_value()) << guid.error().message;
  std::string text = text::utf16LeToUtf8(guid->data.substr(0, guid->data.size() - 2));
  // 32 hex digits and four dashes, the first at index 8 and the last at 23.
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[23], '-');
  EXPECT_FALSE(readLocalMachineValue("SOFTWARE\\Microsoft\\Cryptography", "Other"));
}

// An empty variable counts as unset, but a set one is taken as it is, surrounding spaces included.
TEST(KnownFolders, ProgramDataFallsBackWhenUnsetOrEmpty) {
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(programDataFolder(), "/var/lib");
  ::setenv("ProgramData", " /srv/data ", 1);
  EXPECT_EQ(programDataFolder(), " /srv/data ");
  ::unsetenv("ProgramData");
  EXPECT_EQ(programDataFolder(), "/var/lib");
}

}  // namespace
}  // namespace scanlume::platform
