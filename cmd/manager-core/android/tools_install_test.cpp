/*
 * Runs the installation through its route against a test HTTP peer, and checks toolsEntryPath() on
 * its own. serve() sets the archive, status and digest and starts the core, install() posts to the
 * route, and the tests then look at the reply, the folders and the saved adb path. The adb.exe in
 * the archives is a shell script, so the trial run really executes something. putLiveTools() comes
 * before install() where a test needs tools to be replaced or kept.
 */
#include "cmd/manager-core/android/tools_install.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <fstream>

#include "cmd/manager-core/android/android_test_support.h"
#include "internal/crypto/crypto.h"
#include "internal/version/version.h"

namespace scanlume::managercore {
namespace {

namespace fs = std::filesystem;
using testing::bodyOf;

// A script that exits with 0 passes the trial run; the one below exits with 1 and fails it.
constexpr std::string_view kWorkingADB = "#!/bin/sh\necho 'Android Debug Bridge version 1.0.41'\n";
constexpr std::string_view kBrokenADB = "#!/bin/sh\necho 'cannot execute'\nexit 1\n";

// A ZIP archive of the given entries (a name ending in "/" is a folder), with 1 MiB of random
// padding so that it passes the size test.
std::string zipArchive(const fs::path& scratch,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  // libzip does not copy the contents given to zip_source_buffer and reads them in zip_close, so
  // this list must live until then.
  std::vector<std::pair<std::string, std::string>> all = entries;
  all.emplace_back("platform-tools/padding.bin", crypto::randomBytes(1024 * 1024));
  for (const auto& [name, content] : all) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
    EXPECT_GE(index, 0) << name;
    // Stored uncompressed, so the padding alone brings the archive over kArchiveMinimum.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(scratch);
  return bytes;
}

// The handler reads archive_ and status_ at each request, so a test can change them after serve()
// without starting the core again. The counter shows whether an installation downloaded at all.
class ToolsInstallTest : public testing::AndroidTest {
 protected:
  // Serves `archive` with `status` and starts the core expecting `sha256` (the archive's own
  // digest when none is given).
  void serve(std::string archive, int status = 200, std::optional<std::string> sha256 = {}) {
    archive_ = std::move(archive);
    status_ = status;
    peer_.handle("/platform-tools.zip",
                 [this](httpserver::Request& request, httpserver::ResponseWriter& w) {
                   ++downloads_;
                   userAgent_ = request.headers.get("User-Agent");
                   w.writeHeader(status_);
                   w.write(archive_);
                 });
    // The peer starts first, because its address goes into the core's options.
    peer_.start();
    startCore({.android = {.platformToolsURL = peer_.url() + "/platform-tools.zip",
                           .platformToolsSHA256 = sha256 ? *sha256 : crypto::sha256Hex(archive_)}});
  }

  void putLiveTools() {
    // Holds no adb.exe, so that the first install() has to download and does not stop at tools it
    // finds.
    fs::create_directories(path("tools/platform-tools"));
    std::ofstream(path("tools/platform-tools/earlier.txt")) << "earlier";
  }

  std::pair<int, std::string> install() {
    const auto response = post("/api/adb/install", "");
    return {response.status, bodyOf(response).find("error")
                                 ? bodyOf(response).find("error")->asString()
                                 : bodyOf(response).find("message")->asString()};
  }

  std::string file(std::string_view name) const { return DataDirTest::get(name); }

  testing::Peer peer_;
  std::string archive_;
  int status_ = 200;
  std::atomic<int> downloads_ = 0;
  std::string userAgent_;
};

// "a/../../evil.exe" climbs one step more than it went down and is refused. "..evil" climbs
// nowhere, yet is refused too, because the final test looks at the first two characters only.
TEST(ToolsEntryPathTest, OnlyNamesInsideThePlatformToolsFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"platform-tools/adb.exe", "adb.exe"},
      {"platform-tools\\AdbWinApi.dll", "AdbWinApi.dll"},
      {"platform-tools/lib//./x/../fastboot.exe", "lib/fastboot.exe"},
      {"platform-tools/", ""},
      {"platform-tools/.", ""},
      {"platform-tools/../evil.exe", ""},
      {"platform-tools/a/../../evil.exe", ""},
      {"platform-tools/..evil", ""},
      {"platform-tools//etc/passwd", ""},
      {"other/adb.exe", ""},
      {"Platform-Tools/adb.exe", ""},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(toolsEntryPath(name), expected) << name;
}

// Goes through a full swap: the earlier folder moves to platform-tools.previous, staging becomes
// live and the archive file is deleted. The entries cover a back-slash name, an inner ".." that
// stays inside, and two names that must not be unpacked.
TEST_F(ToolsInstallTest, InstallsVerifiesAndKeepsTheEarlierTools) {
  putLiveTools();
  serve(zipArchive(path("scratch.zip"), {{"platform-tools/", ""},
                                         {"platform-tools/adb.exe", std::string(kWorkingADB)},
                                         {"platform-tools\\AdbWinApi.dll", "dll"},
                                         {"platform-tools/lib/../fastboot.exe", "fb"},
                                         {"platform-tools/../evil.exe", "evil"},
                                         {"README", "outside"}}));
  EXPECT_EQ(install(), std::make_pair(200, std::string("Официальные Android Platform Tools "
                                                       "установлены и проверены")));
  const fs::path adb = path("tools/platform-tools/adb.exe");
  EXPECT_EQ(savedADBPath(), adb.string());
  EXPECT_EQ(file("tools/platform-tools/AdbWinApi.dll"), "dll");
  EXPECT_EQ(file("tools/platform-tools/fastboot.exe"), "fb");
  EXPECT_EQ(file("tools/platform-tools.previous/earlier.txt"), "earlier");
  EXPECT_FALSE(exists("tools/evil.exe"));
  EXPECT_FALSE(exists("tools/platform-tools/README"));
  EXPECT_FALSE(exists("tools/platform-tools.new"));
  EXPECT_FALSE(exists("downloads/platform-tools-latest-windows.zip.download"));
  EXPECT_EQ(userAgent_, "Scanlume-Manager/" + std::string(kVersion));

  // Found now: no second download.
  EXPECT_EQ(install(), std::make_pair(200, std::string("ADB уже установлен")));
  // Still 1, as the second call found the adb installed by the first.
  EXPECT_EQ(downloads_, 1);
}

TEST_F(ToolsInstallTest, AnArchiveOfAnotherDigestIsDeletedUnopened) {
  putLiveTools();
  const std::string archive =
      zipArchive(path("scratch.zip"), {{"platform-tools/adb.exe", std::string(kWorkingADB)}});
  // Upper case, so that the message must show the digest as configured and not lowered.
  const std::string expected(64, 'A');
  serve(archive, 200, expected);
  EXPECT_EQ(install(),
            std::make_pair(502, "архив ADB повреждён: SHA256 не совпал: получен " +
                                    crypto::sha256Hex(archive) + ", ожидался " + expected));
  EXPECT_FALSE(exists("downloads/platform-tools-latest-windows.zip.download"));
  EXPECT_FALSE(exists("tools/platform-tools.new"));
  EXPECT_EQ(file("tools/platform-tools/earlier.txt"), "earlier");
  EXPECT_EQ(savedADBPath(), "");
}

// Here the failure comes after the swap. The live folder is removed and the previous one renamed
// back, which is why no platform-tools.previous is left.
TEST_F(ToolsInstallTest, AnADBThatDoesNotRunIsReplacedByTheEarlierTools) {
  putLiveTools();
  serve(zipArchive(path("scratch.zip"), {{"platform-tools/adb.exe", std::string(kBrokenADB)}}));
  EXPECT_EQ(install(), std::make_pair(502, std::string("проверка adb.exe: exit status 1")));
  EXPECT_EQ(file("tools/platform-tools/earlier.txt"), "earlier");
  EXPECT_FALSE(exists("tools/platform-tools/adb.exe"));
  EXPECT_FALSE(exists("tools/platform-tools.previous"));
  EXPECT_EQ(savedADBPath(), "");
}

// The missing adb.exe is noticed before the swap, so staging keeps what was unpacked until a later
// installation clears it.
TEST_F(ToolsInstallTest, AnArchiveWithoutADBLeavesTheLiveToolsAlone) {
  putLiveTools();
  serve(zipArchive(path("scratch.zip"), {{"platform-tools/fastboot.exe", "fb"}}));
  EXPECT_EQ(install(),
            std::make_pair(502, std::string("adb.exe отсутствует в официальном архиве")));
  EXPECT_EQ(file("tools/platform-tools/earlier.txt"), "earlier");
  EXPECT_TRUE(exists("tools/platform-tools.new/fastboot.exe"));
}

// The three cases stop at different steps: 1048575 bytes fail the size test, 1048576 pass it and
// fail the digest, and a 404 ends before a file is opened.
TEST_F(ToolsInstallTest, DownloadsThatCannotBeUsed) {
  struct Case {
    std::string name;
    std::string archive;
    int status;
    std::string error;
  };
  const std::string oneMiB(1024 * 1024, 'z');
  const std::vector<Case> cases = {
      {"one byte short", oneMiB.substr(1), 200, "неполный архив ADB"},
      {"exactly the minimum", oneMiB, 200,
       "архив ADB повреждён: SHA256 не совпал: получен " + crypto::sha256Hex(oneMiB) +
           ", ожидался "},
      {"not found", "", 404, "скачивание ADB: HTTP 404"},
  };
  // No digest configured: every archive is refused.
  serve("", 200, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    archive_ = c.archive;
    status_ = c.status;
    EXPECT_EQ(install(), std::make_pair(502, c.error));
    EXPECT_FALSE(exists("downloads/platform-tools-latest-windows.zip.download"));
  }
}

// serve() uses the digest of these bytes, so the size and digest tests pass and only opening the
// archive fails. The rest of the message is libzip's own text and is not compared.
TEST_F(ToolsInstallTest, AnArchiveThatIsNoZIPIsDeleted) {
  serve(std::string(1024 * 1024, 'z'));
  const auto [status, error] = install();
  EXPECT_EQ(status, 502);
  EXPECT_TRUE(error.starts_with("архив ADB повреждён: ")) << error;
  EXPECT_FALSE(exists("downloads/platform-tools-latest-windows.zip.download"));
}

}  // namespace
}  // namespace scanlume::managercore
