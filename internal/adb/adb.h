#pragma once

// The one way the system's programs run an adb command for a device: "-s" and the serial, then
// the arguments. adb hands everything after "shell" to the device's shell as one line, joined
// with blanks, which that shell splits again; so every such argument that is not a plain word is
// quoted here, and a name, URL or password with blanks, quotes, ";" or "$()" reaches the device
// as the one word it was and runs nothing.
//
//   auto run = adb::run(adbPath, serial, {"shell", "settings", "get", "secure", "android_id"},
//                       clock, 12s);

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/platform/program_run.h"
#include "internal/settings/settings.h"

namespace scanlume::adb {

// The Android package ids of the system's own apps on the terminals, shared by the manager core
// and the desktop manager's terminal tooling.
inline constexpr settings::Setting kAgentPackage{"SCANLUME_AGENT_PACKAGE", "com.scanlume.agent"};
inline constexpr settings::Setting kClientPackage{"SCANLUME_CLIENT_PACKAGE", "com.scanlume.client"};

// The argument as the device's shell reads back that one word: plain words stay as they are,
// anything else goes in single quotes.
std::string shellWord(std::string_view argument);

// adb's own argument list: "-s" and the serial when it is not empty, then the arguments, those
// after a leading "shell" through shellWord.
std::vector<std::string> commandLine(std::string_view serial,
                                     const std::vector<std::string>& arguments);

// Runs adb with commandLine; killed at the time-out, or at a stop request on `stop`, with what
// it wrote so far kept.
platform::ProgramRun run(const std::filesystem::path& adb, std::string_view serial,
                         const std::vector<std::string>& arguments, clock::Clock& clock,
                         clock::Duration timeout, std::stop_token stop = {});

}  // namespace scanlume::adb
