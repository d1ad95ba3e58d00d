#pragma once

// The core's one way to the Android Debug Bridge: where adb is, whether it works, and running
// one adb command with its output; and what the Android group of the core is given.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/manager-core/shared/config_access.h"
#include "internal/adb/adb.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/runtimecfg/config.h"
#include "internal/settings/settings.h"
#include "internal/sync/mutex.h"

namespace scanlume::managercore {

inline constexpr settings::Setting kPlatformToolsURL{
    "SCANLUME_PLATFORM_TOOLS_URL",
    "https://dl.google.com/android/repository/platform-tools-latest-windows.zip"};
inline constexpr settings::Setting kPlatformToolsSHA256{"SCANLUME_PLATFORM_TOOLS_SHA256", ""};

// Where the Android tools come from and which apps on the terminals are the system's own.
struct AndroidOptions {
  // The platform tools archive; nothing of a download is used unless its SHA-256 (64 hex
  // digits) is the expected one, so an empty digest refuses every download.
  std::string platformToolsURL = kPlatformToolsURL.value();
  std::string platformToolsSHA256 = kPlatformToolsSHA256.value();
  // The folder of the running program, searched for bundled tools; empty when unknown.
  std::filesystem::path programFolder{};
  std::string agentPackage = adb::kAgentPackage.value();
  std::string clientPackage = adb::kClientPackage.value();
};

// What the Android group uses; the pointers are the core's and outlive the group's routes.
struct AndroidContext {
  // The data folder: the installed tools (tools/platform-tools) and the device snapshots.
  std::filesystem::path dataDir;
  clock::Clock* clock = nullptr;
  // adb_path and the rest of config.json.
  const ConfigAccess* config = nullptr;
  AndroidOptions options;
  // Held by an installation of the tools, so that two never work on the same folders.
  sync::Mutex* toolsInstallation = nullptr;
};

// The error of every adb command while no adb is found.
inline constexpr std::string_view kADBNotConfigured = "ADB не настроен";

// The first existing adb program that is not a folder: the configured path, the program
// folder's tools\\platform-tools and platform-tools, the data folder's tools\\platform-tools,
// then "adb" along PATH. Empty when there is none; nothing is run.
std::filesystem::path findADB(const AndroidContext& context, std::string_view configuredPath);

// An adb program is found for the configured path and runs "version" successfully.
bool adbWorks(const AndroidContext& context, std::string_view configuredPath);

struct ADBRun {
  std::string output;  // standard output and error together, never trimmed
  std::optional<Error> error;
};

// Runs adb with "-s" and the serial (when not empty) and the arguments. The arguments after
// "shell" reach the device's shell as one line that it splits again, so every one that is not
// a plain word is quoted for that shell. "version" may take 10 s and any other command 120 s;
// a command still running then is killed. A failure reads "adb <arguments>: <why>: <output>".
ADBRun runADB(const AndroidContext& context, std::string_view serial,
              const std::vector<std::string>& arguments, const runtimecfg::RuntimeConfig& config);

// The configuration, or the built-in defaults when it cannot be read.
runtimecfg::RuntimeConfig configOrDefaults(const AndroidContext& context);

}  // namespace scanlume::managercore
