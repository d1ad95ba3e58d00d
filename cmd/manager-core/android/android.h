#pragma once

// The core's one way to the Android Debug Bridge: where adb is, whether it works, and running
// one adb command with its output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/manager-core/front/core.h"
#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"

namespace scanlume::managercore {

// The error of every adb command while no adb is found.
inline constexpr std::string_view kADBNotConfigured = "ADB не настроен";

// The first existing adb program that is not a folder: the configured path, the program
// folder's tools\\platform-tools and platform-tools, the data folder's tools\\platform-tools,
// then "adb" along PATH. Empty when there is none; nothing is run.
std::filesystem::path findADB(const Core& core, std::string_view configuredPath);

// An adb program is found for the configured path and runs "version" successfully.
bool adbWorks(Core& core, std::string_view configuredPath);

struct ADBRun {
  std::string output;  // standard output and error together, never trimmed
  std::optional<Error> error;
};

// Runs adb with "-s" and the serial (when not empty) and the arguments. The arguments after
// "shell" reach the device's shell as one line that it splits again, so every one that is not
// a plain word is quoted for that shell. "version" may take 10 s and any other command 120 s;
// a command still running then is killed. A failure reads "adb <arguments>: <why>: <output>".
ADBRun runADB(Core& core, std::string_view serial, const std::vector<std::string>& arguments,
              const runtimecfg::RuntimeConfig& config);

// The argument as the device's shell reads back that one word.
std::string shellWord(std::string_view argument);

// The configuration, or the built-in defaults when it cannot be read.
runtimecfg::RuntimeConfig configOrDefaults(Core& core);

}  // namespace scanlume::managercore
