/*
 * Installs an APK over adb and then asks Android which version it has, since adb's own success is
 * not taken as proof. The first try is a plain install; its output picks the next step, which is
 * the final check, a removal followed by a new install, or one retry without streaming. ADB is
 * restarted and the device awaited before the first try and after each successful install, so the
 * next command meets a connected device. Errors come back as Result values, and the first one ends
 * the sequence.
 */
#include "manager/tooling/adb/install.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/text/text.h"
#include "internal/text/trimmed.h"
#include "manager/shell/versions/versions.h"
#include "manager/tooling/adb/device_readers.h"

namespace scanlume::manager {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both conditions count: the command must have run without error and its output must contain
// "success" in any case. The uninstall step is judged by the same test.
bool installed(const CommandResult& result) {
  return !result.error && text::toLower(result.output).find("success") != std::string::npos;
}

// Looks at the text alone, because a refused install may also carry a command error. The search
// strings are lower case to match the lowered output.
bool signatureMismatch(const CommandResult& result) {
  const std::string output = text::toLower(result.output);
  return output.find("install_failed_update_incompatible") != std::string::npos ||
         output.find("signatures do not match") != std::string::npos;
}

// One adb install step, its output kept as a detail line.
CommandResult installStep(const AdbKit& kit, Job& job, const fs::path& adbPath,
                          std::string_view serial, clock::Duration timeout,
                          const std::vector<std::string>& arguments) {
  CommandResult result = adbDevice(kit, timeout, adbPath, serial, arguments);
  // Recorded before the caller judges the result, so a failed step leaves its output in the job
  // too.
  kit.jobs.detail(&job, text::trimmed(result.output));
  return result;
}

// The old build signed with another key removed, then the APK installed anew.
Result<void> reinstall(const AdbKit& kit, Job& job, const fs::path& adbPath,
                       std::string_view serial, const ApkInstall& apk) {
  kit.jobs.log(job, apk.label +
                        ": подпись старой сборки отличается; удаляю только этот компонент и "
                        "устанавливаю актуальную подписанную версию");
  const CommandResult removed =
      installStep(kit, job, adbPath, serial, 45s, {"uninstall", apk.packageID});
  // Stops before the new install: while the old build is still there, its key would refuse the APK
  // again.
  if (!installed(removed)) {
    return fail(fmt::format("{}: не удалось удалить старую несовместимую сборку: {}", apk.label,
                            text::trimmed(removed.output)));
  }
  // From here on the old build is gone, so an error return leaves the terminal without this
  // package until a later install succeeds.
  if (auto back = restartAdbAndWait(kit, &job, adbPath, serial, 120s); !back) return back;
  // No "-r" or "-d" here: after the uninstall there is nothing to replace or downgrade.
  const CommandResult fresh = installStep(kit, job, adbPath, serial, 150s,
                                          {"install", "--no-streaming", apk.apkPath.string()});
  if (!installed(fresh)) {
    return fail(fmt::format("{} не установлен после удаления старой версии: {}", apk.label,
                            text::trimmed(fresh.output)));
  }
  return restartAdbAndWait(kit, &job, adbPath, serial, 150s);
}

// The second try after any other failure: the device awaited, then "--no-streaming".
Result<void> retryWithoutStreaming(const AdbKit& kit, Job& job, const fs::path& adbPath,
                                   std::string_view serial, const ApkInstall& apk,
                                   const CommandResult& first) {
  kit.jobs.log(job,
               "Обычная установка не завершилась; ожидаю повторное подключение ADB и пробую "
               "--no-streaming");
  if (auto back = restartAdbAndWait(kit, &job, adbPath, serial, 180s); !back) {
    return fail(fmt::format("{}: {}; устройство не вернулось в ADB после первой попытки", apk.label,
                            back.error().message));
  }
  // "-r" and "-d" stay, unlike after a removal, because an earlier build may still be installed.
  const CommandResult second =
      installStep(kit, job, adbPath, serial, 150s,
                  {"install", "--no-streaming", "-r", "-d", apk.apkPath.string()});
  if (!installed(second)) {
    // Both outputs go into the message, as the first failure may have another cause than the
    // second.
    return fail(
        fmt::format("{} не установлен: {}", apk.label,
                    text::trim(text::trimmed(first.output) + "; " + text::trimmed(second.output))));
  }
  return restartAdbAndWait(kit, &job, adbPath, serial, 150s);
}

}  // namespace

Result<void> installApk(const AdbKit& kit, Job& job, const fs::path& adbPath,
                        std::string_view serial, const ApkInstall& apk) {
  std::error_code error;
  // The error_code overload does not throw; a path that cannot be examined counts as absent and
  // ends the install before adb is touched.
  if (!fs::exists(apk.apkPath, error)) {
    return fail(fmt::format("{}: файл отсутствует {}", apk.label, apk.apkPath.string()),
                ErrorKind::notFound);
  }
  if (auto ready = restartAdbAndWait(kit, &job, adbPath, serial, 120s); !ready) return ready;
  kit.jobs.log(job, "Установка " + apk.label);
  kit.jobs.detail(&job, "APK: " + apk.apkPath.string());
  const CommandResult first =
      installStep(kit, job, adbPath, serial, 150s, {"install", "-r", "-d", apk.apkPath.string()});
  Result<void> placed;
  if (installed(first)) {
    placed = restartAdbAndWait(kit, &job, adbPath, serial, 150s);
  } else if (signatureMismatch(first)) {
    // Refusing here, before any uninstall, leaves the old build in place.
    if (!apk.reinstallAllowed) {
      return fail(fmt::format(
          "{} подписан другим ключом. Если это Agent/Device Owner, требуется снять старый Device "
          "Owner или выполнить Factory Reset",
          apk.label));
    }
    placed = reinstall(kit, job, adbPath, serial, apk);
  } else {
    placed = retryWithoutStreaming(kit, job, adbPath, serial, apk, first);
  }
  if (!placed) return placed;
  return confirmPackageVersion(kit, job, adbPath, serial, apk.packageID, apk.label,
                               apk.wantedVersion);
}

Result<void> confirmPackageVersion(const AdbKit& kit, Job& job, const fs::path& adbPath,
                                   std::string_view serial, std::string_view packageID,
                                   std::string_view label, std::string_view wantedVersion) {
  // The deadline is tested only at the top of the loop. A round begun at second 34 still gets its
  // full device wait and version read, so the call can last longer than 35 s.
  const clock::SteadyTime deadline = kit.clock.steadyNow() + 35s;
  while (kit.clock.steadyNow() < deadline) {
    if (waitForAdbDevice(kit, nullptr, adbPath, serial, 12s)) {
      const std::string version = packageVersion(kit, adbPath, serial, packageID);
      if (!version.empty()) {
        // The first version that can be read decides. One that is too low fails at once instead of
        // being polled again; only an empty answer leads to another round.
        if (!wantedVersion.empty() && !versionAtLeast(version, wantedVersion)) {
          return fail(
              fmt::format("{} установлен, но версия {} вместо {}", label, version, wantedVersion));
        }
        kit.jobs.log(job, fmt::format("{} v{} подтверждён на устройстве", label, version));
        return {};
      }
    }
    kit.clock.sleepFor(1200ms, kit.stop);
  }
  return fail(fmt::format("{}: Android не подтвердил установленный пакет {}", label, packageID),
              ErrorKind::unavailable);
}

}  // namespace scanlume::manager
