#pragma once

// Installing an APK on a USB-attached terminal, with the fallbacks a flaky link and an old build
// signed with another key call for, and the check that Android reports the wanted version.

#include <filesystem>
#include <string>
#include <string_view>

#include "manager/tooling/adb/adb_kit.h"

namespace scanlume::manager {

struct ApkInstall {
  std::filesystem::path apkPath;
  // The component's name in job lines and errors ("Agent", "Client", ...).
  std::string label;
  std::string packageID;
  // The lowest acceptable installed version; empty accepts any.
  std::string wantedVersion;
  // A build signed with another key may be removed first; never for an app that may be the
  // Device Owner.
  bool reinstallAllowed = false;
};

// "install -r -d"; on a signature mismatch the old build is removed and the APK installed anew
// (only where allowed); on any other failure the device is awaited and "--no-streaming" tried
// once. Then confirmPackageVersion. Job lines as it goes, adb's outputs as detail lines.
Result<void> installApk(const AdbKit& kit, Job& job, const std::filesystem::path& adbPath,
                        std::string_view serial, const ApkInstall& apk);

// Waits up to 35 s for Android to report the package's version; fails when it never does or
// reports one below the wanted version.
Result<void> confirmPackageVersion(const AdbKit& kit, Job& job,
                                   const std::filesystem::path& adbPath, std::string_view serial,
                                   std::string_view packageID, std::string_view label,
                                   std::string_view wantedVersion);

}  // namespace scanlume::manager
