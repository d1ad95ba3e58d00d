/*
 * Checks the package cache on a real temporary directory: the offline catalog's content and order,
 * the side files that record versions, the paths for known and unknown keys, and the writability
 * probe. Component files are placed through the cache's own path lookup, then the results are
 * compared with literal file names, so a changed table row shows up here.
 */
#include "manager/components/package_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/clock/manual_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/version/version.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

// Members are built in this order, each from the one before, so the directory must stay first; it
// is also destroyed last.
struct PackageCacheTest : ::testing::Test {
  testsupport::TempDir dir;
  DataFolder folder{dir.path()};
  PackageCache cache{folder};

  // Meant for keys with a file of their own; for others the path would be the folder itself. A
  // failed assertion ends this helper, not the calling test.
  void put(std::string_view key, std::string_view content) {
    ASSERT_TRUE(files::ensureDir(cache.folder(), 0755));
    ASSERT_TRUE(files::writeFileAtomic(cache.componentPath(key), content, 0644));
  }
};

TEST_F(PackageCacheTest, TheOfflineCatalogListsTheTenComponentsFromWhatTheCacheHolds) {
  put("agent", "agent apk");
  put("mk500_updater", "updater");
  // The padding checks that the version is trimmed when saved; entry 4 below must read "2.0.1".
  ASSERT_TRUE(cache.saveComponentVersion("mk500_updater", " 2.0.1 "));

  const ComponentCatalog catalog = cache.offlineCatalog();
  EXPECT_TRUE(catalog.ok);
  EXPECT_EQ(catalog.catalog_version, "local-v" + std::string(kVersion));
  EXPECT_EQ(catalog.server_version, "offline");
  EXPECT_EQ(catalog.catalog_source, "local");
  std::vector<std::string> keys;
  for (const Component& entry : catalog.components) keys.push_back(entry.key);
  // The indexes used below rely on this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "client", "droidvnc", "mk500_app",
                                            "mk500_updater", "cerdisp_wince", "cerhost_windows",
                                            "wmdc_x64", "wmdc_drv_amd64", "wmdc_drv_x86"}));

  const Component& agent = catalog.components[0];
  EXPECT_EQ(agent.version, "3.1");  // no side file
  EXPECT_TRUE(agent.available);
  EXPECT_TRUE(agent.local_ok);
  EXPECT_EQ(agent.sha256, crypto::sha256Hex("agent apk"));
  // "agent apk" is nine bytes long.
  EXPECT_EQ(agent.size, 9);
  EXPECT_EQ(agent.local_path, (cache.folder() / "ScanlumeAgent_custom.apk").string());

  const Component& client = catalog.components[1];
  // A fixed version is listed even though the file is absent.
  EXPECT_EQ(client.version, "9.8");
  EXPECT_FALSE(client.available);
  EXPECT_FALSE(client.local_ok);
  EXPECT_EQ(client.size, 0);
  EXPECT_TRUE(client.updated_at.isNull());

  EXPECT_EQ(catalog.components[4].version, "2.0.1");
  // This row has neither a side file nor a version in the table, so the text is empty.
  EXPECT_EQ(catalog.components[5].version, "");
  EXPECT_EQ(catalog.components[5].label, "CerDisp для MK500");
}

TEST_F(PackageCacheTest, SideFilesHoldTheVersionOfTheLastVerifiedDownload) {
  // No component file is needed first: saving a version makes the folder and writes the side file
  // alone.
  ASSERT_TRUE(cache.saveComponentVersion("agent", "3.4"));
  const auto side = cache.folder() / "ScanlumeAgent_custom.apk.version.txt";
  EXPECT_EQ(files::readFile(side).value(), "3.4\n");
  struct stat info {};
  ASSERT_EQ(::stat(side.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(cache.componentLocalVersion("agent", "3.1"), "3.4");

  ASSERT_TRUE(cache.saveComponentVersion("agent", "  "));  // writes nothing
  EXPECT_EQ(files::readFile(side).value(), "3.4\n");
  // No side file was saved for this key, so the trimmed fallback comes back.
  EXPECT_EQ(cache.componentLocalVersion("client", " 9.8 "), "9.8");
}

TEST_F(PackageCacheTest, AKeyWithoutAFileOfItsOwnIsTheFolder) {
  EXPECT_EQ(cache.componentPath("manager_windows"), cache.folder());
  EXPECT_FALSE(cache.hasFixedPath("manager_windows"));
  EXPECT_EQ(cache.componentPath("wmdc_drv_x86"), cache.folder() / "drvupdate-x86.exe");
}

TEST_F(PackageCacheTest, TheWritableCheckMakesTheFolderAndLeavesNothingBehind) {
  clock::ManualClock clock;
  ASSERT_TRUE(cache.checkPackagesWritable(clock));
  EXPECT_TRUE(std::filesystem::is_directory(cache.folder()));
  // An empty folder shows that the probe file was removed again.
  EXPECT_TRUE(std::filesystem::is_empty(cache.folder()));

  // A file where the folder should be.
  std::filesystem::remove(cache.folder());
  // With a plain file under that name the folder cannot be made, so the check fails before it
  // tries a probe.
  ASSERT_TRUE(files::writeFileAtomic(cache.folder(), "", 0644));
  auto refused = cache.checkPackagesWritable(clock);
  ASSERT_FALSE(refused);
  // The closing ": " shows that the underlying cause is kept after the sentence.
  EXPECT_TRUE(refused.error().message.starts_with("не удалось создать каталог компонентов " +
                                                  cache.folder().string() + ": "))
      << refused.error().message;
}

}  // namespace
}  // namespace scanlume::manager
