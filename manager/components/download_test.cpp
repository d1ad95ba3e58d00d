/*
 * Runs downloadVerifiedFile against fake HTTP services on this machine and looks at what ends up
 * in the package folder. The setup publishes random content and puts a file reading "old" in the
 * target's place, so a test can tell a replacement from a refusal by reading the target back.
 * Leftover temporaries are looked for by their name prefix. The retry test runs the download on a
 * second thread and drives its waits through a manual clock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/clock/manual_clock.h"
#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "internal/text/ascii.h"
#include "manager/components/catalog_test_support.h"
#include "manager/components/download_file.h"
#include "manager/components/verified_download.h"
#include "testing/fakecentral/manager_api.h"
#include "testing/fakedelivery/installer.h"
#include "testing/fakemanagercore/fake_core.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

std::string portOf(const std::string& url) {
  return url.substr(url.rfind(':') + 1);
}

// What the package folder holds besides the target: temporaries a download left behind.
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The emptiness checks below mean something only while the download under test uses this
    // prefix for its temporaries.
    if (name.starts_with(".component-")) names.push_back(name);
  }
  return names;
}

struct VerifiedDownload : testing::ServicesFixture {
  std::filesystem::path target = folder.packages() / "ScanlumeClient_custom.apk";
  // 300 KiB: more than one write of the download's buffer.
  std::string content = crypto::randomBytes(300 * 1024);

  void SetUp() override {
    central->components().publish("client", "Scanlume Client", "9.9", content);
    ASSERT_TRUE(files::ensureDir(target.parent_path(), 0755));
    // The old content is what the refusal tests expect to find again.
    ASSERT_TRUE(files::writeFileAtomic(target, "old", 0644));
  }
  std::string fileURL() const { return central->url() + "/files/components/client"; }
  Result<void> download(std::string_view url, std::string_view sha256, std::int64_t size) {
    return downloadVerifiedFile(downloads, url, target, sha256, size);
  }
  // A missing target reads as a text no test expects, so a comparison fails with a clear message.
  std::string cached() const { return files::readFile(target).value_or("<missing>"); }
};

TEST_F(VerifiedDownload, AMatchingFileReplacesTheCachedOne) {
  auto done = download(fileURL(), text::toLowerAscii(crypto::sha256Hex(content)), content.size());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(cached(), content);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits. A download order's default mode is 0600, so 0644 has to be
  // asked for on the way.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

TEST_F(VerifiedDownload, AnythingButTheExpectedFileLeavesTheCachedFileAsItWas) {
  const std::string sha = crypto::sha256Hex(content);
  const std::string wrongSha = crypto::sha256Hex("other");
  struct Case {
    std::string name;
    std::string url;
    std::string sha256;
    std::int64_t size;
    std::string error;  // the start of the error's text
    ErrorKind kind;
  };
  // Nothing is expected to listen on a port just found free, so the connection fails before any
  // reply.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  // The short file case passes the right digest, so the size alone must refuse it. The 404 case
  // fails on its status, before its made-up size of 1 could matter.
  const Case cases[] = {
      {"wrong digest", fileURL(), wrongSha, static_cast<std::int64_t>(content.size()),
       "SHA256 не совпал: получен " + sha + ", ожидался " + wrongSha, ErrorKind::invalidInput},
      {"short file", fileURL(), sha, static_cast<std::int64_t>(content.size()) + 1,
       "размер " + std::to_string(content.size()) + " вместо " +
           std::to_string(content.size() + 1),
       ErrorKind::invalidInput},
      {"missing file", central->url() + "/files/components/none", sha, 1,
       "скачивание HTTP 404: no such file", ErrorKind::unavailable},
      {"no reply", closed + "/x", sha, 1, "скачивание " + closed + "/x: ",
       ErrorKind::notConnected},
      {"no address", "  ", sha, 1, "сервер не вернул ссылку на файл", ErrorKind::invalidInput},
      // Plain http only to a literal loopback or private address, never to a name.
      {"public http",
       "http://store.localhost:" + portOf(central->url()) + "/files/components/client", sha, 1,
       "адрес загрузки должен быть https или http к локальному адресу", ErrorKind::forbidden},
  };
  // The cases share one target, so each must leave "old" in place for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = download(c.url, c.sha256, c.size);
    ASSERT_FALSE(done);
    // Only the start is compared, because the transport's own wording may follow it.
    EXPECT_TRUE(done.error().message.starts_with(c.error)) << done.error().message;
    EXPECT_EQ(done.error().kind, c.kind);
    EXPECT_EQ(cached(), "old");
    EXPECT_TRUE(leftovers(target.parent_path()).empty());
  }
}

TEST_F(VerifiedDownload, ARedirectToARefusedAddressKeepsNothing) {
  auto delivery = fakedelivery::Service::start().value();
  fakedelivery::ManagerInstaller files(*delivery);
  files.setFile("/files/manager/x.exe", "installer");
  const std::string port = portOf(delivery->url());
  // The first address is a loopback one and passes; the refusal can only come from the check on
  // the address the redirect leads to.
  delivery->script(
      "/files/manager/redirect",
      {.status = 302,
       .body = "",
       .headers = {{"Location", "http://store.localhost:" + port + "/files/manager/x.exe"}}});
  auto done = download(delivery->url() + "/files/manager/redirect", "", 0);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("адрес загрузки")) << done.error().message;
  EXPECT_EQ(cached(), "old");
}

TEST_F(VerifiedDownload, TheCoreTokenGoesOnlyToTheCoresOwnAddress) {
  // The digest is empty and the download still succeeds, so here the size is the check that
  // counts.
  auto fromCore = download(coreClient.baseURL() + "/api/stream?bytes=70000", "", 70000);
  ASSERT_TRUE(fromCore) << fromCore.error().message;
  // Index 69999 is the last of 70000 bytes, so the body arrived to its end and in place.
  EXPECT_EQ(cached()[69999], fakemanagercore::streamByte(69999));

  const std::string port = portOf(core.address());
  // The same server reached as "localhost" passes the address check but is not the core's
  // configured address, so the token stays home and the core answers 401.
  auto byName = download("http://localhost:" + port + "/api/stream?bytes=10", "", 0);
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().message,
            R"(скачивание HTTP 401: {"ok":false,"error":"local_session_required"})");

  std::filesystem::remove(folder.coreToken());
  // Without a token file the download must fail before the core is called, which the unchanged
  // call count shows.
  const int calls = core.calls();
  EXPECT_FALSE(download(coreClient.baseURL() + "/api/stream?bytes=10", "", 0));
  EXPECT_EQ(core.calls(), calls);
}

TEST_F(VerifiedDownload, ADownloadRefusedByACoreThatStartedMeanwhileGoesAgainWithItsToken) {
  core.newTokenAtNextCall();
  auto fromCore = download(coreClient.baseURL() + "/api/stream?bytes=70000", "", 70000);
  ASSERT_TRUE(fromCore) << fromCore.error().message;
  // Exactly one refusal: the old token was turned down once and the second try carried the new
  // one.
  EXPECT_EQ(core.refusedTokens(), 1);
  EXPECT_EQ(cached()[69999], fakemanagercore::streamByte(69999));
}

TEST_F(VerifiedDownload, AReplacementThatKeepsFailingIsTriedFiveTimes) {
  // A folder in the target's place cannot be renamed over.
  std::filesystem::remove(target);
  ASSERT_TRUE(files::ensureDir(target / "inside", 0755));
  Result<void> done;
  // The replacement sleeps on the manual clock, so it needs a thread of its own while this one
  // moves the time.
  std::thread downloading(
      [&] { done = download(fileURL(), crypto::sha256Hex(content), content.size()); });
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Time moves only once the download is asleep; advancing earlier would be lost on it. The
    // fifth turn is needed because the last failed attempt waits too, and join would otherwise
    // hang.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(std::chrono::milliseconds(250) * attempt);
  }
  downloading.join();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("не удалось заменить " + target.string() + ": "))
      << done.error().message;
  // The failed renames left the folder and its content alone, and the temporary went with the
  // dropped download.
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_TRUE(leftovers(target.parent_path()).empty());
}

}  // namespace
}  // namespace scanlume::manager
