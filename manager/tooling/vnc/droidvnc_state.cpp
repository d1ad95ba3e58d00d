/*
 * Judges a terminal's DroidVNC-NG setup by what shell commands print, without changing the device.
 * The configuration check goes from the defaults file to the capture permission to the
 * accessibility list and stops at the first that falls short. The marker check stands apart, with
 * one file read of its own.
 */
#include "manager/tooling/vnc/droidvnc_state.h"

#include <chrono>
#include <string>

#include "internal/text/ascii.h"
#include "internal/text/text.h"
#include "manager/tooling/vnc/droidvnc_files.h"

namespace scanlume::manager {
namespace {

using std::chrono::seconds;

// Goes by the text alone, not the reply's error: "PROJECT_MEDIA: allow; time=+1m" passes,
// "PROJECT_MEDIA: ignore" does not.
bool allowsCapture(const ShellOutput& reply) {
  return text::toLowerAscii(reply.output).find("allow") != std::string::npos;
}

std::string inFolder(std::string_view folder, std::string_view name) {
  return std::string(folder) + "/" + std::string(name);
}

}  // namespace

bool droidVncConfigured(DeviceShell& device, std::string_view folder,
                        std::string_view wantedDefaults) {
  const ShellOutput defaults =
      device.run(seconds(12), {"shell", "cat", inFolder(folder, "defaults.json")});
  if (defaults.error || !droidVncDefaultsAgree(defaults.output, wantedDefaults)) return false;

  const std::string package(kDroidVncPackage);
  if (!allowsCapture(
          device.run(seconds(12), {"shell", "cmd", "appops", "get", package, "PROJECT_MEDIA"})) &&
      !allowsCapture(
          device.run(seconds(12), {"shell", "appops", "get", package, "PROJECT_MEDIA"}))) {
    return false;
  }

  const ShellOutput services = device.run(
      seconds(12), {"shell", "settings", "get", "secure", "enabled_accessibility_services"});
  // The setting can name several services in one string, so a match anywhere in it counts.
  return text::toLowerAscii(services.output).find(text::toLowerAscii(kDroidVncInputService)) !=
         std::string::npos;
}

bool droidVncTestedMarkerPresent(DeviceShell& device, std::string_view folder) {
  const ShellOutput marker =
      device.run(seconds(12), {"shell", "cat", inFolder(folder, kTestedMarkerName)});
  // A marker holding just whitespace counts as absent.
  return !marker.error && !text::trim(marker.output).empty();
}

}  // namespace scanlume::manager
