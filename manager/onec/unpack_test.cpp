/*
 * Drives extractZipSafely and findSingleFile through real files in a temporary directory. The
 * fixture writes a ZIP, unpacks it into one fixed target and lists what is left beside that
 * target. Claims of huge directories are assembled byte by byte as bare end records, which reach
 * the limits without holding any entries. Several tests install a sound package first and then
 * check that a refused one left it in place.
 */
#include "manager/onec/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/files/files.h"
#include "manager/onec/zip_test_support.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager::onec {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

// dir comes first because zip and target are built from its path. The target's parent does not
// exist at the start, so the first unpack also covers making it.
struct UnpackTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path zip = dir.path() / "package.zip";
  fs::path target = dir.path() / "packages" / "common" / "ut11" / "1.0";

  // Overwrites the same package.zip on each call while the target stays, so calls in a row act as
  // updates of one package.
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
  // The "./" entry cleans to "." and is skipped; the last name has no folder entries, so its
  // parents are made from the name alone.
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
  // Neither the ".extract-" folder nor the ".old" copy may remain.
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
  // A claim of zero passes the first limit check, so the refusal comes from the count libzip
  // gives.
  auto empty = extractZipSafely(zip, target, limits);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "недопустимое количество файлов в архиве");
  EXPECT_TRUE(fs::exists(target / "f2.txt"));  // the first package stays
}

// `value` in `width` little-endian bytes.
std::string littleEndian(std::uint64_t value, int width) {
  std::string bytes;
  // littleEndian(22, 2) gives the bytes 0x16 0x00.
  for (int i = 0; i < width; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  return bytes;
}

// The 22 bytes of a plain end record: signature, zeroed disk numbers, the entry count twice, the
// directory's size, then a zero offset and comment length. Counts have 16 bits, so 65535 is the
// largest it can claim.
std::string endRecord(std::uint64_t entries, std::uint64_t directoryBytes) {
  return std::string("PK\x05\x06", 4) + std::string(4, '\0') + littleEndian(entries, 2) +
         littleEndian(entries, 2) + littleEndian(directoryBytes, 4) + std::string(6, '\0');
}

// A ZIP64 end record at offset 0, its locator and the plain end record that defers to it.
std::string zip64EndRecords(std::uint64_t entries, std::uint64_t directoryBytes) {
  // 44 is the record's 56 bytes less the 12 of its signature and this size field; the two 45s are
  // version fields.
  const std::string record = std::string("PK\x06\x06", 4) + littleEndian(44, 8) +
                             littleEndian(45, 2) + littleEndian(45, 2) + std::string(8, '\0') +
                             littleEndian(entries, 8) + littleEndian(entries, 8) +
                             littleEndian(directoryBytes, 8) + std::string(8, '\0');
  const std::string locator =
      std::string("PK\x06\x07", 4) + std::string(4, '\0') + littleEndian(0, 8) + littleEndian(1, 4);
  // All ones in the plain record's fields is how ZIP says that the real values are in the ZIP64
  // record.
  return record + locator + endRecord(0xffff, 0xffffffff);
}

TEST_F(UnpackTest, EndRecordsClaimingTooLargeADirectoryAreRefusedBeforeItIsRead) {
  testing::writeZip(zip, files(1));
  std::string decoyed = *files::readFile(zip);
  // The archive's comment holds a second end record, which a reader also tries.
  decoyed.replace(decoyed.size() - 2, 2, littleEndian(22, 2));
  // The comment length set above covers these 22 bytes. Their claim of 65535 entries outweighs the
  // real record's 1, because the largest claim found is the one judged.
  decoyed += endRecord(0xffff, 0);
  // The first case breaks only the entry limit, as 12001 * 46 is 552046 bytes, far below 16 MiB;
  // the 1 TiB case breaks only the size limit, with 10 entries.
  const std::pair<std::string_view, std::string> cases[] = {
      {"12001 entries", endRecord(12001, 12001 * 46)},
      {"4.8 million entries in the ZIP64 record", zip64EndRecords(4'800'000, 259'200'000)},
      {"a directory of 1 TiB in the ZIP64 record", zip64EndRecords(10, 1ull << 40)},
      {"a decoy in the comment of a sound archive", decoyed},
  };
  ASSERT_TRUE(unpack(files(2)));
  for (const auto& [label, bytes] : cases) {
    ASSERT_TRUE(files::writeFileAtomic(zip, bytes, 0600));
    auto refused = extractZipSafely(zip, target);
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error().message, "недопустимое количество файлов в архиве") << label;
    EXPECT_TRUE(fs::exists(target / "f1.txt")) << label;
  }

  // The directory's size as the end record gives it, against its own limit.
  testing::writeZip(zip, files(3));
  const std::string sound = *files::readFile(zip);
  std::uint64_t directoryBytes = 0;
  // The size is the field at offset 12 of the 22-byte end record, so it starts 10 bytes before the
  // end of a file with no comment. Reading from its last byte down takes the high byte first.
  for (std::size_t i = 4; i-- > 0;) {
    directoryBytes = directoryBytes << 8 | static_cast<unsigned char>(sound[sound.size() - 10 + i]);
  }
  UnpackLimits limits{.maxEntries = 10, .maxTotalBytes = 1000, .maxDirectoryBytes = directoryBytes};
  EXPECT_TRUE(extractZipSafely(zip, target, limits));
  // The limit itself is allowed, as the check is a plain greater-than; one byte less is refused.
  limits.maxDirectoryBytes = directoryBytes - 1;
  auto refused = extractZipSafely(zip, target, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "недопустимое количество файлов в архиве");
}

TEST_F(UnpackTest, DeclaredSizesMayReachTheLimitButNotPassIt) {
  const UnpackLimits limits{.maxEntries = 10, .maxTotalBytes = 100};
  EXPECT_TRUE(unpack({{"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}}, limits));
  fs::remove_all(target);
  // 60 + 41 makes 101. "a" is already in the temporary folder when "b" is refused, so the empty
  // listing also covers the clean-up.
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
    // ok.txt comes first, so the refusal happens after a file was written, and no target may
    // appear even then.
    auto refused = unpack({{"ok.txt", "fine"}, {std::string(name), "bad"}});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "опасный путь в ZIP: " + std::string(name));
    EXPECT_FALSE(fs::exists(target)) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  EXPECT_TRUE(besideTarget().empty());
  // Names that only look alike stay.
  EXPECT_TRUE(unpack({{"a/../b.txt", "1"}, {"console.txt", "2"}, {"com10", "3"}, {"..x", "4"}}));
  // "a/../b.txt" cleans to "b.txt": the ".." cancels a named element and does not climb out.
  EXPECT_TRUE(fs::exists(target / "b.txt"));
}

TEST_F(UnpackTest, EveryNameWindowsReservesForADeviceIsRefused) {
  // Covers letter case, extensions, trailing dots and spaces, a folder before the name, and the
  // superscript digits, which take two bytes each in UTF-8.
  for (std::string_view name :
       {"CON", "prn.txt", "Aux", "nul.tar.gz", "sub/NUL", "COM0", "com5.log", "LPT0", "lpt9",
        "COM\xc2\xb9", "com\xc2\xb2.txt", "LPT\xc2\xb3", "lpt\xc2\xb9.log", "CONIN$",
        "conin$.txt", "CONOUT$", "ConOut$.log", "con.", "nul ", "aux . txt", "com1 ...",
        "dir/lpt3 .x", "CONIN$ ."}) {
    auto refused = unpack({{"ok.txt", "fine"}, {std::string(name), "bad"}});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message, "опасный путь в ZIP: " + std::string(name));
  }
  EXPECT_FALSE(fs::exists(target));
  // Names that only look alike stay.
  EXPECT_TRUE(unpack({{"com10", "1"}, {"lpt", "2"}, {"conin", "3"}, {"com\xc2\xb4", "4"},
                      {" con", "5"}, {"con_1.txt", "6"}, {"xnul", "7"}, {"com\xc2\xb9\xc2\xb9", "8"},
                      {"conout$1", "9"}}));
  // namesDevice compares the whole stem: "com10" leaves "10" after "com", which is no port number,
  // and "lpt" leaves an empty rest.
  EXPECT_TRUE(fs::exists(target / "conout$1"));
}

TEST_F(UnpackTest, SymbolicLinkEntriesAreRefused) {
  // The name passes the path checks, so this refusal rests on the entry's type alone.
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

  // "three.txt" is written to the temporary folder before the second name is refused; it must not
  // reach the target.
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
  // The length is unchanged, so the size check passes and the checksum has to refuse it. The
  // search above needs data stored uncompressed, and its assertion would show otherwise.
  bytes[at] = 'Z';
  ASSERT_TRUE(files::writeFileAtomic(zip, bytes, 0600));
  EXPECT_FALSE(extractZipSafely(zip, target));
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_EQ(besideTarget(), std::vector<std::string>{"1.0"});
}

TEST_F(UnpackTest, NotAZipIsTheReadersError) {
  // Nine bytes are too short for an end record, so no claim is found and zip_open is the one to
  // refuse the file.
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

  // The new package replaces the whole tree, so the copy under "sub" is gone and both matches come
  // from here.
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
