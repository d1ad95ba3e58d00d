/*
 * Runs the deploy command against a simulated terminal and checks what it printed, what it left on
 * the terminal and what it put in the local backup. For a rollback, a test takes a snapshot of the
 * terminal's files, lets the command fail and compares a second snapshot with the first. The
 * fixture's deploy clears the captured output before a run, so a test that deploys twice sees the
 * second run's lines alone.
 */
#include "wince-helper/deploy.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "wince-helper/backup.h"
#include "wince-helper/terminal_paths.h"
#include "wince-helper/test_fixture.h"

namespace scanlume::wince {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A line feed at the end adds no empty entry: "a\nb\n" gives a and b.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A simulated agent gets a moment of real time between the helper's polls.
class Deploy : public testing::TerminalTest {
 protected:
  Deploy() : TerminalTest(0.05) {}

  // The deploy options of the desktop manager, with component files of these versions.
  Options options(std::string_view appVersion = "31.8", std::string_view agentVersion = "31.10") {
    const std::string app = fmt::format("app version={}\n", appVersion);
    const std::string agent = fmt::format("agent version={}\n", agentVersion);
    // The version is part of the local file names, so a second set of versions gets files of its
    // own.
    return {{"app", localFile("app-" + std::string(appVersion), app).string()},
            {"updater", localFile("agent-" + std::string(agentVersion), agent).string()},
            {"cerdisp", localFile("cerdisp-" + std::string(agentVersion),
                                  "display " + std::string(agentVersion))
                            .string()},
            {"server", "http://192.168.1.20:8096/"},
            {"store-code", "0012"},
            {"name", "Касса 1"},
            {"pin", "4321"},
            {"voice", "1"},
            {"app-version", std::string(appVersion)},
            {"updater-version", std::string(agentVersion)},
            {"backup-root", backupRoot().string()}};
  }

  fs::path backupRoot() const { return terminal_.scratch() / "backups"; }

  Result<void> deploy(const Options& chosen) {
    out_.str("");
    err_.str("");
    return runDeploy(files(), chosen, console_);
  }

  // The backup folders made so far, oldest first.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> folders;
    if (!fs::exists(backupRoot())) return folders;
    for (const auto& device : fs::directory_iterator(backupRoot())) {
      // Two levels, as createBackupFolder makes them: one folder for a device, in it one for a
      // run.
      for (const auto& run : fs::directory_iterator(device)) folders.push_back(run.path());
    }
    // The names begin with the time stamp, so for one device sorting by name sorts by time;
    // 20240306_013005 comes before 20240306_013005_2.
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  TerminalBackupManifest manifest(const fs::path& folder) const {
    std::ifstream in(folder / "manifest.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Checks the final line feed, which parsing alone would not notice.
    EXPECT_TRUE(text.ends_with("}\n"));
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    auto decoded = json::decode<TerminalBackupManifest>(*value);
    EXPECT_TRUE(decoded) << text;
    return decoded.value_or(TerminalBackupManifest{});
  }

  // The terminal's files apart from those its running agent writes itself.
  Files terminalFiles() const {
    // The log gains a line when the agent starts or stops, so it would spoil the comparison after
    // a rollback.
    Files files = terminal_.files();
    files.erase(std::string(paths::kAgentLog));
    files.erase(std::string(paths::kAgentLock));
    return files;
  }

  std::string agentLog() const { return terminal_.get(paths::kAgentLog).value_or(""); }
};

TEST_F(Deploy, AFreshTerminal) {
  Options chosen = options();
  // Leaves the PIN to its default; the output below shows its length, 4, and not its digits.
  chosen.erase("pin");
  ASSERT_TRUE(deploy(chosen)) << err_.str();
  const std::vector<fs::path> folders = backups();
  ASSERT_EQ(folders.size(), 1u);
  // The id of a new terminal is made from the time and the process id, so the test reads it from
  // the manifest and checks the beginning alone.
  const std::string deviceId = manifest(folders[0]).device_id;
  EXPECT_TRUE(deviceId.starts_with("mk500-")) << deviceId;
  // The whole output in order. No stop line is expected, as a fresh terminal has no agent to
  // release.
  EXPECT_EQ(lines(out_.str()),
            (std::vector<std::string>{
                "backup: " + folders[0].string(),
                "copy: Mk500Scanlume.exe 31.8",
                "copy: Ra500Durodod.exe (Agent 31.10)",
                "copy: CERDISP2.exe",
                "verify: server/code/name/id/PIN/voice synchronized; heartbeat=10s; wait-screen "
                "refresh=15s; PIN length=4",
                "verify: version.local.txt and Mk500Scanlume.version.txt = 31.8",
                "start: Ra500Durodod.exe --agent",
                "verify: Agent 31.10 is the running process",
                "agent-log-tail:",
                "Agent 31.10 started",
                "done: MK500 Agent/CerDisp prepared in \\Application\\MK500Scanlume",
                "device_id: " + deviceId,
            }));
  EXPECT_EQ(err_.str(), "");
  // Ten of the eleven files in the backup list: the idle screen is backed up but not written by a
  // deploy. Merged into an empty file, the settings begin with an empty line, and the server has
  // lost its final slash.
  const Files want{
      {std::string(paths::kApp), "app version=31.8\n"},
      {std::string(paths::kAgent), "agent version=31.10\n"},
      {std::string(paths::kCerDisp), "display 31.10"},
      {std::string(paths::kIni),
       "\r\nSERVER=http://192.168.1.20:8096\r\nDEVICE_CODE=0012\r\nDEVICE_NAME=Касса 1\r\n"
       "DEVICE_ID=" +
           deviceId +
           "\r\nPIN=5807\r\nVOICE=1\r\nHEARTBEAT_SECONDS=10\r\nWAIT_SCREEN_SECONDS=15\r\n"},
      {std::string(paths::kVersionLocal), "31.8\r\n"},
      {std::string(paths::kAppVersion), "31.8\r\n"},
      {std::string(paths::kAgentVersion), "31.10\r\n"},
      {std::string(paths::kAppAutostart), "\\Application\\MK500Scanlume\\Mk500Scanlume.exe\r\n"},
      {std::string(paths::kAgentAutostart),
       "\\Application\\MK500Scanlume\\Ra500Durodod.exe --agent\r\n"},
      {std::string(paths::kRestartMarker), "settings\r\n"},
  };
  EXPECT_EQ(terminalFiles(), want);
  EXPECT_TRUE(files().agentLockHeld());

  const TerminalBackupManifest backup = manifest(folders[0]);
  EXPECT_EQ(backup.device_name, "Касса 1");
  EXPECT_EQ(backup.remote_dir, "\\Application\\MK500Scanlume");
  EXPECT_TRUE(backup.complete);
  ASSERT_EQ(backup.entries.size(), 11u);
  // Nothing was there to copy, so the entries carry the path alone. The manifest still names all
  // eleven files, in the order of kBackupList.
  for (const TerminalBackupEntry& entry : backup.entries) {
    EXPECT_FALSE(entry.existed) << entry.remote;
    EXPECT_TRUE(entry.local.empty() && entry.sha256.empty() && entry.size == 0);
  }
  EXPECT_EQ(backup.entries.front().remote, paths::kApp);
  EXPECT_EQ(backup.entries.back().remote, paths::kIdleScreen);
}

TEST_F(Deploy, ARerunKeepsTheTerminalsSettingsAndBacksUpAgain) {
  ASSERT_TRUE(deploy(options())) << err_.str();
  const std::string deviceId = manifest(backups()[0]).device_id;
  // Three things a second run has to leave alone: an extra settings line, an autostart file with
  // another command, and a picture.
  terminal_.put(paths::kIni, *terminal_.get(paths::kIni) + "CUSTOM=keep\r\n");
  terminal_.put(paths::kAppAutostart, "custom start\r\n");
  terminal_.put(paths::kIdleScreen, "BM picture");
  const Files before = terminalFiles();

  ASSERT_TRUE(deploy(options())) << err_.str();
  const std::vector<std::string> printed = lines(out_.str());
  // With version 31.8 already installed the application is kept, while the agent is stopped and
  // copied again although its version has not changed.
  for (const char* line :
       {"preserve: current Mk500Scanlume.exe 31.8", "stop: current Ra500Durodod Agent",
        "stop: previous Agent process released", "copy: Ra500Durodod.exe (Agent 31.10)"}) {
    EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << line;
  }
  EXPECT_EQ(printed.back(), "device_id: " + deviceId);
  const std::string ini = terminal_.get(paths::kIni).value();
  EXPECT_NE(ini.find("DEVICE_ID=" + deviceId + "\r\n"), std::string::npos);
  EXPECT_NE(ini.find("CUSTOM=keep\r\n"), std::string::npos);
  EXPECT_EQ(terminal_.get(paths::kAppAutostart), "custom start\r\n");
  // One stop between two starts: the old agent left before the new one came up.
  EXPECT_EQ(agentLog(), "Agent 31.10 started\r\nAgent 31.10 stopped\r\nAgent 31.10 started\r\n");
  EXPECT_TRUE(files().agentLockHeld());

  // The second backup holds the terminal as it was before the second run, byte for byte.
  const std::vector<fs::path> folders = backups();
  // Two folders even if both runs fall in the same second, as the later one then gets a suffix.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(modeOf(folders[1]), 0700u);
  const TerminalBackupManifest backup = manifest(folders[1]);
  for (const TerminalBackupEntry& entry : backup.entries) {
    SCOPED_TRACE(entry.remote);
    auto original = before.find(entry.remote);
    // Checked in both directions: a file present before must have a copy, an absent one must be
    // marked so.
    ASSERT_EQ(entry.existed, original != before.end());
    if (!entry.existed) continue;
    std::ifstream in(entry.local, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), original->second);
    EXPECT_EQ(entry.size, original->second.size());
    EXPECT_EQ(entry.sha256, crypto::sha256Hex(original->second));
    EXPECT_EQ(modeOf(entry.local), 0600u);
  }
  EXPECT_EQ(modeOf(folders[1] / "manifest.json"), 0600u);
}

TEST_F(Deploy, AHeldDisplayProgramRollsBackAndRestartsTheOldAgent) {
  ASSERT_TRUE(deploy(options())) << err_.str();
  // Running the display program keeps its file in use, so the copy of the new one fails.
  ASSERT_TRUE(files().startRemoteProcess(paths::kCerDisp, "-h 10.0.0.2 -c"));
  const Files before = terminalFiles();

  // With newer versions the application and the agent are replaced before the display program
  // fails, so the rollback has two programs to bring back.
  auto failed = deploy(options("31.9", "31.11"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            fmt::format("CeMoveFile {0} -> {0}.slold: The process cannot access the file because "
                        "it is being used by another process.",
                        paths::kCerDisp));
  EXPECT_EQ(err_.str(), "rollback: restoring MK500 files\n");
  EXPECT_EQ(terminalFiles(), before);
  // The old agent was stopped for the copy and runs again.
  EXPECT_TRUE(agentLog().ends_with("Agent 31.10 stopped\r\nAgent 31.10 started\r\n")) << agentLog();
  EXPECT_TRUE(files().agentLockHeld());
}

TEST_F(Deploy, ASettingsFileThatCannotBeReadBackIsRestored) {
  terminal_.put(paths::kIni, "DEVICE_ID=mk500-7\r\nDEVICE_NAME=Old\r\n");
  const Files before = terminalFiles();
  // Two reads go through (the old settings, the backup); the read-back fails.
  terminal_.setScript(fmt::format("fail op=open path={} skip=2\n", paths::kIni));
  ASSERT_TRUE(connect());
  auto failed = deploy(options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            fmt::format("verify INI read: CeCreateFile read {}: Access is denied.", paths::kIni));
  EXPECT_EQ(err_.str(), "rollback: restoring MK500 files\n");
  // The terminal had a settings file but no programs, so this rollback takes both ways: it
  // restores the one and deletes the others.
  EXPECT_EQ(terminalFiles(), before);
}

TEST_F(Deploy, AnAgentThatDoesNotComeUpFailsTheDeploy) {
  struct Case {
    std::string script;
    std::string error;
  };
  // The first agent stops the deploy at the wait for the lock; the second passes that and fails at
  // the wait for the log line.
  const Case cases[] = {
      {"agent no-lock\n",
       "new Agent did not acquire its exclusive lock: exclusive Agent lock was not acquired"},
      {"agent no-marker\n",
       "Agent process started without expected log marker \"Agent 31.10 started\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Removing the Application folder keeps files of the case before out of this one.
    terminal_.switchOff();
    fs::remove_all(terminal_.root() / "Application");
    terminal_.setScript(c.script);
    ASSERT_TRUE(connect());
    auto failed = deploy(options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
    EXPECT_EQ(err_.str(), "rollback: restoring MK500 files\n");
    // What the run wrote is gone again, apart from the program of the agent that runs.
    Files left = terminalFiles();
    EXPECT_EQ(left.erase(std::string(paths::kAgent)), 1u);
    EXPECT_EQ(left, Files{});
  }
}

TEST_F(Deploy, ACyrillicNameNamesTheBackupFolder) {
  terminal_.put(paths::kIni, "DEVICE_ID=mk500-7\r\n");
  Options chosen = options();
  chosen["name"] = "Касса: 1";
  ASSERT_TRUE(deploy(chosen)) << err_.str();
  const std::vector<fs::path> folders = backups();
  ASSERT_EQ(folders.size(), 1u);
  // The colon becomes an underscore in the folder name, while the manifest and the settings keep
  // the name as given.
  EXPECT_EQ(folders[0].parent_path().filename(), "Касса_ 1__mk500-7");
  EXPECT_EQ(manifest(folders[0]).device_name, "Касса: 1");
  EXPECT_NE(terminal_.get(paths::kIni)->find("DEVICE_NAME=Касса: 1\r\n"), std::string::npos);
}

TEST_F(Deploy, BadOptionsChangeNothingOnTheTerminal) {
  terminal_.put(paths::kIni, "DEVICE_ID=mk500-7\r\n");
  const Files before = terminalFiles();
  struct Case {
    std::string key;
    std::string value;
    std::string error;
  };
  // The first four would each add a line to the settings file, through CR LF, LF or CR alone. A
  // server of two spaces counts as missing.
  const Case cases[] = {
      {"name", "Касса\r\nSERVER=http://evil", "invalid value for --name"},
      {"pin", "1\nPIN=0", "invalid value for --pin"},
      {"store-code", "0012\rX=1", "invalid value for --store-code"},
      {"server", "http://a\nSERVER=http://evil", "invalid value for --server"},
      {"server", "  ", "--server and --store-code are required"},
      {"store-code", "", "--server and --store-code are required"},
      {"updater", "", "Updater/Agent path is required"},
      {"cerdisp", "/nonexistent/CERDISP2.exe", "CerDisp not found: /nonexistent/CERDISP2.exe"},
  };
  for (const Case& c : cases) {
    Options chosen = options();
    chosen[c.key] = c.value;
    auto failed = deploy(chosen);
    ASSERT_FALSE(failed) << c.key;
    EXPECT_EQ(failed.error().message, c.error);
    // No rollback line: the options were refused before prepare.
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_EQ(terminalFiles(), before);
  // prepare makes this folder among its first steps, so its absence shows that prepare was not
  // reached.
  EXPECT_FALSE(terminal_.exists(paths::kStartupDir));
  EXPECT_TRUE(backups().empty());
}

TEST_F(Deploy, AMissingApplicationIsFoundAfterTheBackupAndRolledBack) {
  terminal_.put(paths::kIni, "DEVICE_ID=mk500-7\r\n");
  terminal_.put(paths::kApp, "app version=31.5\n");
  const Files before = terminalFiles();
  Options chosen = options();
  chosen["app"] = "/nonexistent/app.exe";
  auto failed = deploy(chosen);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "MK500 app not found: /nonexistent/app.exe");
  EXPECT_EQ(err_.str(), "rollback: restoring MK500 files\n");
  EXPECT_EQ(terminalFiles(), before);
  // The rollback leaves the backup on disk.
  EXPECT_EQ(backups().size(), 1u);
}

}  // namespace
}  // namespace scanlume::wince
