/*
 * Names each terminal folder and file once as an absolute path with backslashes, the form the file
 * layer expects, so that code and tests agree on the same spelling.
 */
#pragma once

// The terminal's fixed folders and the files the helper and the terminal's programs share.

#include <string_view>

namespace scanlume::wince::paths {

inline constexpr std::string_view kApplication = "\\Application";
// The paths below repeat this folder in full and are not built from it; a change here has to be
// made in each of them.
inline constexpr std::string_view kInstallDir = "\\Application\\MK500Scanlume";
inline constexpr std::string_view kStartupDir = "\\Application\\Startup";

inline constexpr std::string_view kApp = "\\Application\\MK500Scanlume\\Mk500Scanlume.exe";
inline constexpr std::string_view kAgent = "\\Application\\MK500Scanlume\\Ra500Durodod.exe";
inline constexpr std::string_view kCerDisp = "\\Application\\MK500Scanlume\\CERDISP2.exe";
inline constexpr std::string_view kIni = "\\Application\\MK500Scanlume\\Mk500Scanlume.ini";
inline constexpr std::string_view kVersionLocal = "\\Application\\MK500Scanlume\\version.local.txt";
inline constexpr std::string_view kAppVersion =
    "\\Application\\MK500Scanlume\\Mk500Scanlume.version.txt";
inline constexpr std::string_view kAgentVersion =
    "\\Application\\MK500Scanlume\\Ra500Durodod.version.txt";
inline constexpr std::string_view kRestartMarker =
    "\\Application\\MK500Scanlume\\Mk500Scanlume.restart";
// Putting this file asks the running agent to stop; the lock tells when it has.
inline constexpr std::string_view kAgentStop = "\\Application\\MK500Scanlume\\Ra500Durodod.stop";
// Stays behind after the agent stops, so test whether it can be read, not whether it exists.
inline constexpr std::string_view kAgentLock =
    "\\Application\\MK500Scanlume\\Ra500Durodod.agent.lock";
inline constexpr std::string_view kAgentLog = "\\Application\\MK500Scanlume\\Ra500Durodod.log";
inline constexpr std::string_view kIdleScreen = "\\Application\\MK500Scanlume\\idle.bmp";
// The autostart entries likewise spell out kStartupDir.
inline constexpr std::string_view kAppAutostart = "\\Application\\Startup\\MK500Scanlume.RUN";
inline constexpr std::string_view kAgentAutostart = "\\Application\\Startup\\RA500Durodod.RUN";

}  // namespace scanlume::wince::paths
