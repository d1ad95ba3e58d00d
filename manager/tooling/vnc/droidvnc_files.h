#pragma once

// What the desktop manager writes for DroidVNC-NG on a terminal: the app's start-up settings
// file defaults.json (byte for byte as the app and earlier preparations expect it), the two
// marker files, and its input service in Android's accessibility list.
//
//   const DroidVncFiles files = droidVncFiles(config.vncPassword, config.vncPort, config.sha256);
//   push(files.defaultsFile, std::string(kDroidVncFolder) + "/defaults.json");

#include <cstdint>
#include <string>
#include <string_view>

namespace scanlume::manager {

inline constexpr std::string_view kDroidVncPackage = "net.christianbeier.droidvnc_ng";
inline constexpr std::string_view kDroidVncFolder =
    "/sdcard/Android/data/net.christianbeier.droidvnc_ng/files";
inline constexpr std::string_view kDroidVncInputService =
    "net.christianbeier.droidvnc_ng/net.christianbeier.droidvnc_ng.InputService";
inline constexpr std::string_view kConfigMarkerName = "scanlume-config.sha256";
inline constexpr std::string_view kTestedMarkerName = "scanlume-vnc-tested.sha256";

struct DroidVncFiles {
  // The indented object (keys in the app's order, <, > and & escaped) and one line break.
  std::string defaultsFile;
  // Lower-case hex SHA-256 of the object without that line break.
  std::string configHash;
  // What both marker files hold (with a line break): the source's configuration hash when it
  // gave one, else configHash.
  std::string markerValue;
};
DroidVncFiles droidVncFiles(std::string_view password, int port, std::string_view configSha256);

// The device's defaults.json agrees with the wanted one in the seven settings, each compared in
// its plain printed form (5900.0 equals 5900, an absent key prints "<nil>"); texts that are no
// JSON object never agree.
bool droidVncDefaultsAgree(std::string_view deviceText, std::string_view wantedText);

// The accessibility service list with `service` in it: unchanged when an entry already names it
// in any letter case; "null" counts as an empty list.
std::string addAccessibilityService(std::string_view list, std::string_view service);

}  // namespace scanlume::manager
