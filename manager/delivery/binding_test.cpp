/*
 * Checks how a delivery binding is loaded, saved and removed through BindingFile on a real
 * temporary folder. Loading reports damage in the binding's error field, while saving and removing
 * return results.
 */
#include "manager/delivery/binding.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

// The members depend on their order: the folder is built from dir, and the file from the folder.
// The folder itself does not exist until store() or save() makes it.
struct BindingFileTest : ::testing::Test {
  testsupport::TempDir dir;
  std::filesystem::path folder = dir.path() / "Scanlume Connector";
  BindingFile file{folder, [] { return std::string("https://delivery.test"); }};

  void store(std::string_view bytes) {
    ASSERT_TRUE(files::ensureDir(folder, 0755));
    ASSERT_TRUE(files::writeFileAtomic(file.path(), bytes, 0600));
  }
};

// A blank server_url is replaced by the supplied address, while a stored one keeps its trailing
// slash and the token keeps its spaces.
TEST_F(BindingFileTest, ReadsWhatIsStoredAndFillsOnlyABlankServerURL) {
  struct Case {
    std::string bytes;  // empty: no file
    std::string serverURL;
    std::string token;
    std::string error;
  };
  const Case cases[] = {
      {"", "https://delivery.test", "", ""},
      {R"({"installation_token":" t ","server_url":"http://d/"})", "http://d/", " t ", ""},
      {R"({"installation_token":"t","server_url":"  "})", "https://delivery.test", "t", ""},
      {R"({"store_id":"42"})", "https://delivery.test", "", std::string(kDamagedBindingError)},
      {"[]", "https://delivery.test", "", std::string(kDamagedBindingError)},
      {"{", "https://delivery.test", "", std::string(kDamagedBindingError)},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file, so the case with empty bytes really loads without one.
    std::filesystem::remove(file.path());
    if (!c.bytes.empty()) store(c.bytes);
    const DeliveryBinding binding = file.load();
    EXPECT_EQ(binding.server_url, c.serverURL) << c.bytes;
    EXPECT_EQ(binding.installation_token, c.token) << c.bytes;
    EXPECT_EQ(binding.error, c.error) << c.bytes;
    EXPECT_EQ(binding.paired(), !c.token.empty()) << c.bytes;
  }
}

TEST_F(BindingFileTest, SavesWithTheFoldersAndFilesModesAndRemovesOnce) {
  DeliveryBinding binding;
  binding.installation_token = "secret";
  ASSERT_TRUE(file.save(binding));
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(file.path()).permissions(), std::filesystem::perms(0600));
  // The binding was saved without a server_url, yet loading gives the supplied address.
  EXPECT_EQ(file.load().server_url, "https://delivery.test");
  EXPECT_EQ(files::readFile(file.path()).value().back(), '\n');

  ASSERT_TRUE(file.remove());
  EXPECT_FALSE(std::filesystem::exists(file.path()));
  // Removing a file that is already gone counts as success.
  EXPECT_TRUE(file.remove());
}

}  // namespace
}  // namespace scanlume::manager
