/*
 * Puts a fake installer into a private folder and checks that it starts when it matches its
 * description and not when something differs. The description comes from the bytes in memory, so a
 * test can change the disk or the description separately. A marker file in the installer's folder
 * tells whether it ran.
 */
#include "internal/platform/elevated_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/crypto/crypto.h"
#include "internal/files/files.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace scanlume::platform {
namespace {

// The fake installer copied into a folder of the test's; it writes a marker where it starts.
struct InstallerFolder : ::testing::Test {
  // Comes first: the paths below are built from it in declaration order.
  testsupport::TempDir temp;
  std::filesystem::path folder = temp.path() / "updates";
  std::filesystem::path installer = folder / "setup.exe";
  std::string content = files::readFile(SCANLUME_FAKE_INSTALLER_BIN).value();

  void SetUp() override {
    ASSERT_TRUE(files::ensureDir(folder, 0700));
    // Written without execute permission, so the first test also shows that the start adds it.
    ASSERT_TRUE(files::writeFileAtomic(installer, content, 0600));
  }
  VerifiedProgram expected() const {
    return {installer, crypto::sha256Hex(content), content.size()};
  }
  bool started() const { return std::filesystem::exists(folder / "fake-installer.marker"); }
};

TEST_F(InstallerFolder, TheVerifiedFileStartsInItsFolderExecutableByItsOwnerOnly) {
  ASSERT_TRUE(shellExecuteRunAs(expected()));
  EXPECT_TRUE(testsupport::eventually([&] { return started(); }));
  struct stat info {};
  ASSERT_EQ(::stat(installer.c_str(), &info), 0);
  // The mask 07777 also covers the set-id and sticky bits, which must be clear.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(InstallerFolder, AnythingButTheVerifiedFileInAPrivateFolderIsNotStarted) {
  struct Case {
    const char* name;
    std::function<void(InstallerFolder&, VerifiedProgram&)> change;
  };
  const Case cases[] = {
      {"changed content",
       [](InstallerFolder& t, VerifiedProgram&) {
         // One byte more changes both size and digest.
         ASSERT_TRUE(files::writeFileAtomic(t.installer, t.content + "x", 0600));
       }},
      {"other digest",
       [](InstallerFolder&, VerifiedProgram& p) { p.sha256 = std::string(64, 'a'); }},
      {"other size", [](InstallerFolder&, VerifiedProgram& p) { p.size += 1; }},
      {"folder others may write",
       [](InstallerFolder& t, VerifiedProgram&) { ASSERT_EQ(::chmod(t.folder.c_str(), 0777), 0); }},
      {"a link in its place",
       [](InstallerFolder& t, VerifiedProgram&) {
         const auto real = t.temp.path() / "real.exe";
         // The link's target has the right content and mode, so the link alone is the reason for
         // refusal.
         ASSERT_TRUE(files::writeFileAtomic(real, t.content, 0700));
         std::filesystem::remove(t.installer);
         std::filesystem::create_symlink(real, t.installer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the expected installer again, since an earlier case may have changed it; the chmod
    // below undoes the widened folder mode.
    SetUp();
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    VerifiedProgram program = expected();
    c.change(*this, program);
    EXPECT_FALSE(shellExecuteRunAs(program));
    // Needs no waiting, as a refusal comes before any process is started.
    EXPECT_FALSE(started());
  }
}

}  // namespace
}  // namespace scanlume::platform
