/*
 * Runs installApk against a fake adb whose APKs are small text files naming package, version and
 * signer. Each test looks at three things: the result or its message, the install and uninstall
 * commands the fake received, and the build left on the device. Scenarios added to the fake make a
 * set number of matching commands fail, which drives the code into its fallbacks.
 */
#include "manager/tooling/adb/install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "manager/tooling/adb/adb_test_support.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;
using testing::AdbKitTest;

// Starts each test with a device R1 and a job whose first line is "start". The recorded adb calls
// add up over a test, so a second installApk appends to what the first one left.
class InstallTest : public AdbKitTest {
 protected:
  std::shared_ptr<Job> job = jobs.add("android-R1", "start");
  fakeadb::Device device = adb.addDevice("R1");

  // An APK stand-in as the fake adb reads it.
  ApkInstall apk(const std::string& version, const std::string& signer,
                 const std::string& wanted = "", bool reinstallAllowed = false) {
    // Version and signer are part of the file name, so two builds made in one test do not
    // overwrite each other.
    const fs::path path = dir.path() / ("client-" + version + "-" + signer + ".apk");
    std::ofstream(path) << "package=com.test.client\nversion=" << version
                        << "\nversion-code=1\nsigner=" << signer << "\n";
    return {.apkPath = path,
            .label = "Client",
            .packageID = "com.test.client",
            .wantedVersion = wanted,
            .reinstallAllowed = reinstallAllowed};
  }

  // The command word stands at index 2 of a recorded call, and the words before it are cut. For an
  // install the last word, the APK path, is cut as well because it changes with the temporary
  // folder; an uninstall keeps its package ID.
  std::vector<fakeadb::Words> installs() const {
    std::vector<fakeadb::Words> found;
    for (const fakeadb::Words& call : adb.calls()) {
      if (call.size() > 2 && (call[2] == "install" || call[2] == "uninstall")) {
        found.emplace_back(call.begin() + 2, call.end() - (call[2] == "install" ? 1 : 0));
      }
    }
    return found;
  }

  // Gives version and signer together, as in "2.0/release", so a test can tell a replaced build
  // from an old one left alone; "none" when the package is absent.
  std::string installedVersion() const {
    for (const fakeadb::Package& p : device.packages()) {
      if (p.name == "com.test.client") return p.version + "/" + p.signer;
    }
    return "none";
  }
};

TEST_F(InstallTest, AnInstallIsConfirmedByTheVersionAndroidReports) {
  // 2.10 must pass for a wanted 2.9: versions are compared by their numeric parts, while a plain
  // text comparison would put 2.10 lower.
  ASSERT_TRUE(installApk(kit, *job, adbPath(), "R1", apk("2.10", "release", "2.9")));
  EXPECT_EQ(installedVersion(), "2.10/release");
  EXPECT_EQ(lines(*job), (std::vector<std::string>{"start", "Установка Client",
                                                   "Client v2.10 подтверждён на устройстве"}));
  EXPECT_EQ(installs(), (std::vector<fakeadb::Words>{{"install", "-r", "-d"}}));
}

TEST_F(InstallTest, AVersionBelowTheWantedOneFailsAlthoughAdbSucceeded) {
  const auto installed = installApk(kit, *job, adbPath(), "R1", apk("2.0", "release", "2.1"));
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "Client установлен, но версия 2.0 вместо 2.1");
}

TEST_F(InstallTest, ABuildSignedWithAnotherKeyIsRemovedOnlyWhereAllowed) {
  device.setPackages({{.name = "com.test.client", .version = "1.0", .signer = "old"}});
  const auto refused = installApk(kit, *job, adbPath(), "R1", apk("2.0", "release"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Client подписан другим ключом. Если это Agent/Device Owner, требуется снять старый "
            "Device Owner или выполнить Factory Reset");
  // One install and no uninstall: the refusal came before anything was removed.
  EXPECT_EQ(installs(), (std::vector<fakeadb::Words>{{"install", "-r", "-d"}}));
  EXPECT_EQ(installedVersion(), "1.0/old");

  ASSERT_TRUE(installApk(kit, *job, adbPath(), "R1", apk("2.0", "release", "2.0", true)));
  EXPECT_EQ(installedVersion(), "2.0/release");
  // The first entry is still the refused call's. The other three are the second call's attempt,
  // the removal and the new install.
  EXPECT_EQ(installs(), (std::vector<fakeadb::Words>{{"install", "-r", "-d"},
                                                     {"install", "-r", "-d"},
                                                     {"uninstall", "com.test.client"},
                                                     {"install", "--no-streaming"}}));
  const auto jobLines = lines(*job);
  // The last line is the version's confirmation, so the notice of the removal is the one before
  // it.
  EXPECT_EQ(jobLines[jobLines.size() - 2],
            "Client: подпись старой сборки отличается; удаляю только этот компонент и "
            "устанавливаю актуальную подписанную версию");
}

TEST_F(InstallTest, AnyOtherFailureIsTriedOnceMoreWithoutStreaming) {
  // The scenario fails one command only, so the retry reaches the fake's normal install.
  adb.addScenario("1\tinstall -r -d\tfail\tFailure [INSTALL_FAILED_INSUFFICIENT_STORAGE]");
  ASSERT_TRUE(installApk(kit, *job, adbPath(), "R1", apk("2.0", "release")));
  EXPECT_EQ(installs(), (std::vector<fakeadb::Words>{{"install", "-r", "-d"},
                                                     {"install", "--no-streaming", "-r", "-d"}}));

  // The shorter pattern and the count of 2 cover both the plain install and the retry, which
  // leaves no try to succeed.
  adb.addScenario("2\tinstall\tfail\tFailure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\\n");
  const auto failed = installApk(kit, *job, adbPath(), "R1", apk("2.1", "release"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Client не установлен: Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]; Failure "
            "[INSTALL_FAILED_INSUFFICIENT_STORAGE]");
}

TEST_F(InstallTest, AMissingFileInstallsNothing) {
  const ApkInstall missing{.apkPath = dir.path() / "absent.apk",
                           .label = "Agent",
                           .packageID = "com.test.agent",
                           .wantedVersion = "",
                           .reinstallAllowed = false};
  const auto failed = installApk(kit, *job, adbPath(), "R1", missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "Agent: файл отсутствует " + (dir.path() / "absent.apk").string());
  // Even the ADB restart must not happen, because the file is checked first.
  EXPECT_TRUE(adb.calls().empty());
}

}  // namespace
}  // namespace scanlume::manager
