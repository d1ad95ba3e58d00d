/*
 * Reports what is installed on the terminal and updates its basic settings, both through
 * RemoteFiles. runInspect has no failure path: a file that cannot be read counts as empty text.
 * runSyncSettings is stricter, checking name and PIN before any remote access and stopping at the
 * first error.
 */
#include "wince-helper/inspect.h"

#include <fmt/format.h>

#include "internal/text/text.h"
#include "wince-helper/ini.h"
#include "wince-helper/names.h"
#include "wince-helper/terminal_paths.h"

namespace scanlume::wince {

namespace {

constexpr std::string_view kBaseVersion = "31.5";
constexpr int kInspectTailLines = 12;

std::string readOrEmpty(RemoteFiles& files, std::string_view path) {
  auto content = files.readRemoteFile(path);
  return content ? std::move(*content) : std::string();
}

std::string value(const IniValues& values, std::string_view key) {
  auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

}  // namespace

// The trimmed version file wins. If it is blank or unreadable, a program that exists counts as
// 31.5 and an absent one gives "".
std::string installedVersion(RemoteFiles& files, std::string_view versionFile,
                             std::string_view program) {
  std::string version(text::trim(readOrEmpty(files, versionFile)));
  if (version.empty() && files.remoteExists(program)) version = kBaseVersion;
  return version;
}

InspectResult runInspect(RemoteFiles& files) {
  const std::string ini = readOrEmpty(files, paths::kIni);
  const IniValues values = parseINI(ini);
  const bool app = files.remoteExists(paths::kApp);
  const bool agent = files.remoteExists(paths::kAgent);
  InspectResult result;
  result.app_version = installedVersion(files, paths::kAppVersion, paths::kApp);
  result.updater_version = installedVersion(files, paths::kAgentVersion, paths::kAgent);
  const std::string log = readOrEmpty(files, paths::kAgentLog);
  result.device_id = value(values, "DEVICE_ID");
  result.device_name = value(values, "DEVICE_NAME");
  result.install_dir = paths::kInstallDir;
  result.ini_path = paths::kIni;
  result.cerdisp_present = files.remoteExists(paths::kCerDisp);
  result.agent_autostart = files.remoteExists(paths::kAgentAutostart);
  result.agent_log_tail = log.empty() ? std::string() : tailLines(log, kInspectTailLines);
  // ini is false for an empty file as well as for an unreadable one.
  result.detail = fmt::format("RAPI готов; app={} updater={} ini={}", app, agent, !ini.empty());
  return result;
}

Result<void> runSyncSettings(RemoteFiles& files, const Options& options, Console& console) {
  const std::string name = option(options, "name");
  const std::string pin = option(options, "pin");
  if (auto checked = checkOneLine("name", name); !checked) return checked;
  if (auto checked = checkOneLine("pin", pin); !checked) return checked;
  // Does not go through readOrEmpty: merging into "" after a failed read would replace the
  // terminal's settings with just the keys set here.
  auto old = files.readRemoteFile(paths::kIni);
  if (!old) return fail(old.error().wrap("read INI"));
  // VOICE is part of every merge, and unrecognised text becomes "1". Name and PIN join only when
  // non-empty, so the file otherwise keeps its own.
  IniValues values{{"VOICE", boolOption(option(options, "voice"), "1")}};
  if (!name.empty()) values["DEVICE_NAME"] = name;
  if (!pin.empty()) values["PIN"] = pin;
  if (auto written = files.writeRemoteFile(paths::kIni, mergeINI(*old, values)); !written) {
    return written;
  }
  // Comes after the INI write, so a failed write requests no restart.
  if (auto marked = files.writeRemoteFile(paths::kRestartMarker, "settings\r\n"); !marked) {
    return marked;
  }
  console.line("synced: MK500 name/PIN/voice; restart requested");
  return {};
}

}  // namespace scanlume::wince
