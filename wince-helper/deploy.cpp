/*
 * Installs the application, the agent, the display program and their settings on the terminal in
 * one run. runDeploy checks the options, then prepare backs up the files in kBackupList, then
 * install changes the terminal step by step. A failing step ends install, and rollback works from
 * the backup entries and the list of written paths to put the old files back. The steps share the
 * device id, the old settings and the earlier autostart state, which prepare reads before anything
 * is overwritten.
 */
#include "wince-helper/deploy.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/clock/unix_time.h"
#include "internal/runtimecfg/data_dir.h"
#include "internal/text/text.h"
#include "internal/text/time.h"
#include "wince-helper/backup.h"
#include "wince-helper/ini.h"
#include "wince-helper/inspect.h"
#include "wince-helper/names.h"
#include "wince-helper/terminal_paths.h"

namespace scanlume::wince {

namespace {

namespace fs = std::filesystem;

constexpr int kProgramCopyAttempts = 20;
constexpr int kRestoreAttempts = 10;
constexpr int kAgentLogTailLines = 8;
constexpr std::string_view kDefaultAppVersion = "31.8";
// Has to match what the agent writes to its log: startAgent waits for this version there, and a
// mismatch ends in a rollback.
constexpr std::string_view kDefaultAgentVersion = "31.10";

// The terminal files a deploy may change, backed up in this order.
constexpr std::array<std::string_view, 11> kBackupList = {
    paths::kApp,           paths::kAgent,        paths::kIni,
    paths::kCerDisp,       paths::kVersionLocal, paths::kAgentVersion,
    paths::kAppVersion,    paths::kAppAutostart, paths::kAgentAutostart,
    paths::kRestartMarker, paths::kIdleScreen};

struct DeployOptions {
  std::string server;
  std::string storeCode;
  std::string app;
  std::string updater;
  std::string cerdisp;
  std::string name;
  std::string pin;
  std::string voice;
  std::string appVersion;
  std::string agentVersion;
  fs::path backupRoot;
};

std::string orDefault(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// Follows symbolic links. A path that stat cannot reach, for whatever reason, counts as missing.
bool localFileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Result<DeployOptions> readOptions(const Options& options) {
  DeployOptions out;
  // Slashes at the end are dropped however many there are, so "host//" is stored as "host".
  out.server = option(options, "server");
  while (out.server.ends_with('/')) out.server.pop_back();
  out.storeCode = option(options, "store-code");
  out.app = option(options, "app");
  out.updater = option(options, "updater");
  out.cerdisp = option(options, "cerdisp");
  out.name = orDefault(option(options, "name"), "MK500");
  out.pin = orDefault(option(options, "pin"), kDefaultPin.value());
  out.voice = boolOption(option(options, "voice"), "1");
  out.appVersion = orDefault(option(options, "app-version"), kDefaultAppVersion);
  out.agentVersion = orDefault(option(options, "updater-version"), kDefaultAgentVersion);
  const std::string root = option(options, "backup-root");
  out.backupRoot = root.empty() ? runtimecfg::DefaultDataDir() / "mk500-backups" : fs::path(root);
  if (out.server.empty() || out.storeCode.empty()) {
    return fail("--server and --store-code are required");
  }
  // Each of these becomes one line of the settings file; a line break would add lines of
  // its own (another SERVER= among them).
  for (auto [key, value] : {std::pair<std::string_view, const std::string&>{"server", out.server},
                            {"store-code", out.storeCode},
                            {"name", out.name},
                            {"pin", out.pin}}) {
    if (auto checked = checkOneLine(key, value); !checked) return std::unexpected(checked.error());
  }
  // The application's path is not tested here but in installApplication, so a missing application
  // shows up only after the backup.
  for (auto [label, path] :
       {std::pair<std::string_view, const std::string&>{"Updater/Agent", out.updater},
        {"CerDisp", out.cerdisp}}) {
    if (path.empty()) return fail(fmt::format("{} path is required", label));
    if (!localFileExists(path)) return fail(fmt::format("{} not found: {}", label, path));
  }
  return out;
}

// One object serves one run: prepare once, then install, then rollback if install failed. The
// files and console objects are held by reference and must outlive it.
class Deployment {
 public:
  Deployment(RemoteFiles& files, Console& console, DeployOptions options)
      : files_(files), console_(console), options_(std::move(options)) {}

  // Up to and including the backup: nothing on the terminal changes apart from its folders.
  Result<void> prepare();
  // Everything after the backup; a failure here is rolled back.
  Result<void> install();
  void rollback();

 private:
  Result<void> write(std::string_view path, std::string_view content, std::string_view what);
  Result<void> installApplication();
  Result<void> stopAgent();
  Result<void> writeSettings();
  Result<void> writeVersionAndStartFiles();
  Result<void> startAgent();
  IniValues settings() const;

  RemoteFiles& files_;
  Console& console_;
  DeployOptions options_;
  // The settings file as prepare found it, the base into which the new values are merged.
  std::string oldIni_;
  // Taken from the old settings when they have one, so a terminal keeps its identity across
  // deploys.
  std::string deviceId_;
  // Whether the agent's autostart file was there before the run. It must be read early, because
  // install writes that file itself.
  bool agentAutostarted_ = false;
  std::vector<TerminalBackupEntry> entries_;
  // Terminal paths this run has written. rollback deletes a file that was absent before only if it
  // is listed here.
  std::vector<std::string> written_;
};

Result<void> Deployment::prepare() {
  for (std::string_view folder : {paths::kApplication, paths::kInstallDir, paths::kStartupDir}) {
    if (auto made = files_.remoteMkdir(folder); !made) {
      return fail(made.error().wrap(fmt::format("create {}", folder)));
    }
  }
  // A missing file reads as empty, and the id is then made below.
  oldIni_ = files_.readRemoteFile(paths::kIni).value_or("");
  const IniValues old = parseINI(oldIni_);
  if (auto found = old.find("DEVICE_ID"); found != old.end()) deviceId_ = found->second;
  const clock::SystemTime now = files_.clock().now();
  if (deviceId_.empty()) {
    // At Unix time 1700000000 in process 4321 this gives mk500-1700000000-4321.
    deviceId_ = fmt::format("mk500-{}-{}", clock::unixSeconds(now), ::getpid());
  }
  auto folder = createBackupFolder(options_.backupRoot, options_.name, deviceId_, now);
  if (!folder) return std::unexpected(folder.error());
  agentAutostarted_ = files_.remoteExists(paths::kAgentAutostart);
  for (std::string_view remote : kBackupList) {
    auto entry = backupRemoteFile(files_, remote, *folder);
    if (!entry) return fail(entry.error().wrap(fmt::format("backup {}", remote)));
    entries_.push_back(std::move(*entry));
  }
  // Written after the loop, so complete is true only when every file in the list was dealt with; a
  // failed copy returns before any manifest exists.
  const TerminalBackupManifest manifest{
      .created_at = text::formatRfc3339(now, text::localUtcOffset(now)),
      .device_id = deviceId_,
      .device_name = options_.name,
      .remote_dir = std::string(paths::kInstallDir),
      .entries = entries_,
      .complete = true};
  if (auto written = writeManifest(*folder / "manifest.json", manifest); !written) {
    return written;
  }
  console_.line("backup: " + folder->string());
  return {};
}

// The order matters: the running agent has to release its program before that is replaced, and the
// new agent starts last, when its settings and start files are in place.
Result<void> Deployment::install() {
  for (auto step : {&Deployment::installApplication, &Deployment::stopAgent}) {
    if (auto done = (this->*step)(); !done) return done;
  }
  console_.line(fmt::format("copy: Ra500Durodod.exe (Agent {})", options_.agentVersion));
  // The stop request is removed once the program is copied and before startAgent runs, so that the
  // new agent does not find it.
  if (auto copied = files_.installWithRetry(options_.updater, paths::kAgent, kProgramCopyAttempts);
      !copied) {
    return copied;
  }
  (void)files_.deleteRemoteFile(paths::kAgentStop);
  written_.emplace_back(paths::kAgent);
  console_.line("copy: CERDISP2.exe");
  // Not retried here, unlike the two programs before it: a display program in use fails the
  // deploy.
  if (auto copied = files_.installRemoteFile(options_.cerdisp, paths::kCerDisp); !copied) {
    return copied;
  }
  written_.emplace_back(paths::kCerDisp);
  for (auto step : {&Deployment::writeSettings, &Deployment::writeVersionAndStartFiles,
                    &Deployment::startAgent}) {
    if (auto done = (this->*step)(); !done) return done;
  }
  console_.line("done: MK500 Agent/CerDisp prepared in \\Application\\MK500Scanlume");
  console_.line("device_id: " + deviceId_);
  return {};
}

Result<void> Deployment::installApplication() {
  if (options_.app.empty()) return fail("MK500 app path is required");
  if (!localFileExists(options_.app)) return fail("MK500 app not found: " + options_.app);
  const std::string installed = installedVersion(files_, paths::kAppVersion, paths::kApp);
  // The program has to exist as well as match: a version file alone does not prove that there is
  // one.
  if (files_.remoteExists(paths::kApp) && installed == options_.appVersion) {
    console_.line("preserve: current Mk500Scanlume.exe " + installed);
    return {};
  }
  console_.line("copy: Mk500Scanlume.exe " + options_.appVersion);
  if (auto copied = files_.installWithRetry(options_.app, paths::kApp, kProgramCopyAttempts);
      !copied) {
    return copied;
  }
  written_.emplace_back(paths::kApp);
  return {};
}

Result<void> Deployment::stopAgent() {
  // Without an autostart file the agent is taken as not running, and no stop is requested.
  if (!files_.remoteExists(paths::kAgent) || !agentAutostarted_) return {};
  console_.line("stop: current Ra500Durodod Agent");
  if (auto requested = files_.writeRemoteFile(paths::kAgentStop, "stop\r\n"); !requested) {
    return fail(requested.error().wrap("request Agent stop"));
  }
  // Passing false waits for the lock to become free, which shows the process has let go; up to 45
  // seconds.
  if (auto released = files_.waitAgentLock(false, kAgentStopWait); !released) {
    return fail(released.error().wrap("current Agent did not stop safely"));
  }
  console_.line("stop: previous Agent process released");
  return {};
}

IniValues Deployment::settings() const {
  // The 10 and 15 are repeated as fixed text in the message writeSettings prints; change both
  // together.
  return {{"HEARTBEAT_SECONDS", "10"},    {"WAIT_SCREEN_SECONDS", "15"},
          {"SERVER", options_.server},    {"DEVICE_CODE", options_.storeCode},
          {"DEVICE_NAME", options_.name}, {"DEVICE_ID", deviceId_},
          {"PIN", options_.pin},          {"VOICE", options_.voice}};
}

Result<void> Deployment::writeSettings() {
  const IniValues wanted = settings();
  // Merging keeps lines the deploy does not know, such as a CUSTOM=keep added by hand.
  if (auto written = files_.writeRemoteFile(paths::kIni, mergeINI(oldIni_, wanted)); !written) {
    return fail(written.error().wrap("write INI"));
  }
  auto readBack = files_.readRemoteFile(paths::kIni);
  if (!readBack) return fail(readBack.error().wrap("verify INI read"));
  const IniValues stored = parseINI(*readBack);
  // Values are compared trimmed, and a missing key counts as empty, so it fails unless the wanted
  // value is blank too.
  for (const auto& [key, value] : wanted) {
    auto found = stored.find(key);
    const std::string_view got = found == stored.end() ? "" : text::trim(found->second);
    if (got != text::trim(value)) return fail("verify INI failed for " + key);
  }
  console_.line(
      fmt::format("verify: server/code/name/id/PIN/voice synchronized; heartbeat=10s; wait-screen "
                  "refresh=15s; PIN length={}",
                  options_.pin.size()));
  written_.emplace_back(paths::kIni);
  return {};
}

Result<void> Deployment::write(std::string_view path, std::string_view content,
                               std::string_view what) {
  if (auto written = files_.writeRemoteFile(path, content); !written) {
    return fail(written.error().wrap(what));
  }
  written_.emplace_back(path);
  return {};
}

Result<void> Deployment::writeVersionAndStartFiles() {
  const std::string appVersion = options_.appVersion + "\r\n";
  for (std::string_view path : {paths::kVersionLocal, paths::kAppVersion}) {
    if (auto done = write(path, appVersion, fmt::format("write app version {}", path)); !done) {
      return done;
    }
  }
  // Read back after both writes. An unreadable file counts as empty and is reported with nothing
  // after "got".
  for (std::string_view path : {paths::kVersionLocal, paths::kAppVersion}) {
    const std::string got(text::trim(files_.readRemoteFile(path).value_or("")));
    if (got != options_.appVersion) {
      return fail(fmt::format("verify app version {}: expected {}, got {}", path,
                              options_.appVersion, got));
    }
  }
  console_.line("verify: version.local.txt and Mk500Scanlume.version.txt = " + options_.appVersion);
  if (auto done =
          write(paths::kAgentVersion, options_.agentVersion + "\r\n", "write updater version");
      !done) {
    return done;
  }
  // An existing autostart file stays as it is, whatever command it holds; the agent's, further
  // down, is always overwritten.
  if (!files_.remoteExists(paths::kAppAutostart)) {
    if (auto done =
            write(paths::kAppAutostart, "\\Application\\MK500Scanlume\\Mk500Scanlume.exe\r\n",
                  "write Scanlume autostart");
        !done) {
      return done;
    }
  }
  if (auto done = write(paths::kAgentAutostart,
                        "\\Application\\MK500Scanlume\\Ra500Durodod.exe --agent\r\n",
                        "write Agent autostart");
      !done) {
    return done;
  }
  return write(paths::kRestartMarker, "settings\r\n", "write Scanlume restart marker");
}

Result<void> Deployment::startAgent() {
  if (auto started = files_.startRemoteProcess(paths::kAgent, "--agent"); !started) {
    return fail(started.error().wrap("start Agent"));
  }
  console_.line("start: Ra500Durodod.exe --agent");
  // Two signs are asked for in turn, first the lock, then the log line, with up to 12 seconds for
  // each.
  if (auto held = files_.waitAgentLock(true, kAgentStartWait); !held) {
    return fail(held.error().wrap("new Agent did not acquire its exclusive lock"));
  }
  if (auto running = waitAgentStarted(files_, options_.agentVersion, kAgentStartWait); !running) {
    return running;
  }
  console_.line("verify: Agent " + options_.agentVersion + " is the running process");
  if (auto log = files_.readRemoteFile(paths::kAgentLog)) {
    const std::string tail = tailLines(*log, kAgentLogTailLines);
    if (!tail.empty()) {
      console_.line("agent-log-tail:");
      console_.line(tail);
    }
  }
  return {};
}

// Does what it can: results are ignored, so one file that cannot be restored does not keep the
// others from being tried.
void Deployment::rollback() {
  console_.errorLine("rollback: restoring MK500 files");
  // Backwards through kBackupList, so the agent program and the application come back last, after
  // the settings and version files.
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    // Files that existed are restored even if this run did not touch them. One that was absent and
    // is not in written_ is left alone.
    if (entry->existed && !entry->local.empty()) {
      (void)files_.installWithRetry(entry->local, entry->remote, kRestoreAttempts);
    } else if (!entry->existed &&
               std::find(written_.begin(), written_.end(), entry->remote) != written_.end()) {
      (void)files_.deleteRemoteFile(entry->remote);
    }
  }
  (void)files_.deleteRemoteFile(paths::kAgentStop);
  // Starts the old agent again after its program is back, in case it was stopped for the copy. On
  // a terminal that had no autostart file nothing is started.
  if (agentAutostarted_ && files_.remoteExists(paths::kAgent)) {
    (void)files_.startRemoteProcess(paths::kAgent, "--agent");
  }
}

}  // namespace

Result<void> waitAgentStarted(RemoteFiles& files, std::string_view version,
                              clock::Duration timeout) {
  const std::string marker = "Agent " + std::string(text::trim(version)) + " started";
  clock::Clock& clock = files.clock();
  // The steady clock keeps the wait right when the wall clock is set meanwhile. The log is read
  // before the deadline is tested, so even a zero time-out looks once.
  const auto deadline = clock.steadyNow() + timeout;
  while (true) {
    auto log = files.readRemoteFile(paths::kAgentLog);
    if (log && log->find(marker) != std::string::npos) return {};
    if (clock.steadyNow() > deadline) {
      return fail("Agent process started without expected log marker " + text::quote(marker));
    }
    clock.sleepFor(kPollInterval);
  }
}

Result<void> runDeploy(RemoteFiles& files, const Options& options, Console& console) {
  auto chosen = readOptions(options);
  if (!chosen) return std::unexpected(chosen.error());
  Deployment deployment(files, console, std::move(*chosen));
  // No rollback here: prepare creates folders but changes no file on the terminal.
  if (auto prepared = deployment.prepare(); !prepared) return prepared;
  auto installed = deployment.install();
  // The caller gets the error of the failed step, not the outcome of the rollback.
  if (!installed) deployment.rollback();
  return installed;
}

}  // namespace scanlume::wince
