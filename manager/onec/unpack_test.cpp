#include "manager/onec/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/files/files.h"
#include "manager/onec/zip_fixture.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::onec {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

struct UnpackTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path zip = dir.path() / "package.zip";
  fs::path target = dir.path() / "packages" / "common" / "ut11" / "1.0";

  Result<void> unpack(const std::vector<ZipEntry>& entries, const UnpackLimits& limits = {}) {
    testing::writeZip(zip, entries);
    return extractZipSafely(zip, target, limits);
  }
  // Every name in the target's parent: nothing but the target may be left there.
  std::vector<std::string> besideTarget() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

std::vector<ZipEntry> files(int count) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"f" + std::to_string(i) + ".txt", "x"});
  return entries;
}

TEST_F(UnpackTest, UnpacksFilesAndFoldersPrivatelyAndLeavesNoTemporaryFolder) {
  ASSERT_TRUE(unpack({{"sub/", "", ZipEntry::Kind::folder},
                      {"sub/install.ps1", "Write-Host 1"},
                      {"empty/", "", ZipEntry::Kind::folder},
                      {"./", "", ZipEntry::Kind::folder},
                      {"deep\\win\\name.txt", "backslashes separate"}}));
  EXPECT_EQ(files::readFile(target / "sub" / "install.ps1").value_or(""), "Write-Host 1");
  EXPECT_EQ(files::readFile(target / "deep" / "win" / "name.txt").value_or(""),
            "backslashes separate");
  EXPECT_TRUE(fs::is_directory(target / "empty"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((target / "sub" / "install.ps1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(besideTarget(), std::vector<std::string>{"1.0"});
}

TEST_F(UnpackTest, EntryCountIsBoundedAtBothEnds) {
  const UnpackLimits limits{.maxEntries = 3, .maxTotalBytes = 1000};
  EXPECT_TRUE(unpack(files(3), limits));
  auto tooMany = unpack(files(4), limits);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message, "недопустимое количество файлов в архиве");
  // An archive of no entries is its end record alone.
  ASSERT_TRUE(files::writeFileAtomic(zip, std::string("PK\x05\x06") + std::string(18, '\0'), 0600));
  auto empty = extractZipSafely(zip, target, limits);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "недопустимое количество файлов в архиве");
  EXPECT_TRUE(fs::exists(target / "f2.txt"));  // the first package stays
}

TEST_F(UnpackTest, DeclaredSizesMayReachTheLimitButNotPassIt) {
  const UnpackLimits limits{.maxEntries = 10, .maxTotalBytes = 100};
  EXPECT_TRUE(unpack({{"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}}, limits));
  fs::remove_all(target);
  auto refused = unpack({{"a", std::string(60, 'a')}, {"b", std::string(41, 'b')}}, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "распакованный пакет превышает допустимый размер");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(besideTarget().empty());
}

TEST_F(UnpackTest, NamesThatLeaveTheFolderOrNameADeviceAreRefusedAsStored) {
  for (std::string_view name :
       {"../x", "a/../../x", "..\\x", "C:/x", "C:x", "c:\\windows\\x", "/etc/x",
        "\\\\srv\\share\\x", "CON", "sub/nul.txt", "lpt1", "com9.log", "file.txt:stream"}) {
    auto refused = unpack({{"ok.txt", "fine"}, {std::string(name), "bad"}});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "опасный путь в ZIP: " + std::string(name));
    EXPECT_FALSE(fs::exists(target)) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_TRUE(besideTarget().empty());
  // Names that only look alike stay.
  EXPECT_TRUE(unpack({{"a/../b.txt", "1"}, {"console.txt", "2"}, {"com10", "3"}, {"..x", "4"}}));
  EXPECT_TRUE(fs::exists(target / "b.txt"));
}

TEST_F(UnpackTest, SymbolicLinkEntriesAreRefused) {
  auto refused = unpack({{"link", "/etc/passwd", ZipEntry::Kind::symlink}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "недопустимый тип файла в ZIP: link");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(UnpackTest, ASecondUnpackReplacesTheFirstOnlyWhenItCompletes) {
  ASSERT_TRUE(unpack({{"one.txt", "1"}}));
  ASSERT_TRUE(unpack({{"two.txt", "2"}}));
  EXPECT_FALSE(fs::exists(target / "one.txt"));
  EXPECT_TRUE(fs::exists(target / "two.txt"));

  ASSERT_FALSE(unpack({{"three.txt", "3"}, {"../escape.txt", "x"}}));
  EXPECT_TRUE(fs::exists(target / "two.txt"));
  EXPECT_FALSE(fs::exists(target / "three.txt"));
  EXPECT_EQ(besideTarget(), std::vector<std::string>{"1.0"});
}

TEST_F(UnpackTest, DataThatFailsItsChecksumLeavesThePreviousPackage) {
  ASSERT_TRUE(unpack({{"keep.txt", "kept"}}));
  testing::writeZip(zip, {{"data.bin", "ABCDEFGHIJKLMNOP"}});
  std::string bytes = *files::readFile(zip);
  const std::size_t at = bytes.find("ABCDEFGHIJKLMNOP");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'Z';
  ASSERT_TRUE(files::writeFileAtomic(zip, bytes, 0600));
  EXPECT_FALSE(extractZipSafely(zip, target));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_EQ(besideTarget(), std::vector<std::string>{"1.0"});
}

TEST_F(UnpackTest, NotAZipIsTheReadersError) {
  ASSERT_TRUE(files::writeFileAtomic(zip, "not a zip", 0600));
  auto refused = extractZipSafely(zip, target);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("zip: "), std::string::npos);
}

TEST_F(UnpackTest, FindSingleFileIgnoresCaseAndCountsEveryCopy) {
  ASSERT_TRUE(unpack({{"sub/Manager_Integration_Contract.JSON", "{}"}, {"other.txt", ""}}));
  auto found = findSingleFile(target, "MANAGER_INTEGRATION_CONTRACT.json");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, target / "sub" / "Manager_Integration_Contract.JSON");

  ASSERT_TRUE(unpack({{"manager_integration_contract.json", "{}"},
                      {"b/manager_integration_contract.json", "{}"}}));
  auto twice = findSingleFile(target, "MANAGER_INTEGRATION_CONTRACT.json");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "ожидался один MANAGER_INTEGRATION_CONTRACT.json, найдено: 2");
  auto none = findSingleFile(target, "absent.json");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "ожидался один absent.json, найдено: 0");
}

}  // namespace
}  // namespace scanlume::manager::onec
