/*
 * Runs runInspect and runSyncSettings against a simulated terminal and compares the report, the
 * settings text and the console output with exact expectations. The fixture holds the terminal,
 * hands out the file access through files() and collects what the console prints in out_. Tests
 * put remote files in place first and then call the code under test. Where a remote call has to
 * fail, the script is set and connect() is called before that. The sync cases loop over one
 * terminal, so each pass first restores the files it depends on.
 */
#include "wince-helper/inspect.h"

#include <fmt/format.h>

#include "internal/json/json.h"
#include "wince-helper/terminal_paths.h"
#include "wince-helper/test_fixture.h"

namespace scanlume::wince {
namespace {

namespace fs = std::filesystem;
using Inspect = testing::TerminalTest;

// Compares the whole line, which pins the key order as well as the values. JSON doubles each
// backslash of a path and the C++ literal doubles it again, hence four in a row. The two paths are
// reported even when nothing is installed.
TEST_F(Inspect, AnEmptyTerminal) {
  EXPECT_EQ(json::write(json::encode(runInspect(files()))),
            "{\"ok\":true,\"connected\":true,\"device_id\":\"\",\"device_name\":\"\","
            "\"app_version\":\"\",\"updater_version\":\"\","
            "\"install_dir\":\"\\\\Application\\\\MK500Scanlume\","
            "\"ini_path\":\"\\\\Application\\\\MK500Scanlume\\\\Mk500Scanlume.ini\","
            "\"cerdisp_present\":false,\"agent_autostart\":false,\"agent_log_tail\":\"\","
            "\"detail\":\"RAPI готов; app=false updater=false ini=false\"}");
}

TEST_F(Inspect, AnInstalledTerminal) {
  // Keys match in either case and blanks around key and value are dropped: " device_id = mk500-7 "
  // gives "mk500-7".
  terminal_.put(paths::kIni, "# settings\r\n device_id = mk500-7 \r\nDEVICE_NAME=Касса 1\r\n");
  terminal_.put(paths::kApp, "app");
  terminal_.put(paths::kAppVersion, " 31.8\r\n");
  terminal_.put(paths::kAgent, "agent");
  terminal_.put(paths::kAgentVersion, "");  // written before versions were kept
  terminal_.put(paths::kCerDisp, "display");
  // An empty file is enough here: agent_autostart depends on its presence, not its content.
  terminal_.put(paths::kAgentAutostart, "");
  std::string log;
  for (int line = 1; line <= 15; ++line) log += fmt::format("line {}\r\n\r\n", line);
  terminal_.put(paths::kAgentLog, log);

  const InspectResult result = runInspect(files());
  EXPECT_EQ(result.device_id, "mk500-7");
  EXPECT_EQ(result.device_name, "Касса 1");
  EXPECT_EQ(result.app_version, "31.8");
  // The agent is there but its version file is empty, so the fallback "31.5" applies, while
  // app_version comes from its own file.
  EXPECT_EQ(result.updater_version, "31.5");
  EXPECT_TRUE(result.cerdisp_present);
  EXPECT_TRUE(result.agent_autostart);
  EXPECT_EQ(result.agent_log_tail.substr(0, 7), "line 4\n");
  EXPECT_TRUE(result.agent_log_tail.ends_with("\nline 15"));
  EXPECT_EQ(result.detail, "RAPI готов; app=true updater=true ini=true");
}

TEST_F(Inspect, UnreadableFilesCountAsEmpty) {
  terminal_.put(paths::kIni, "DEVICE_ID=mk500-7\r\n");
  terminal_.put(paths::kAppVersion, "31.8\r\n");
  // The settings file fails on opening, the version file on reading, so both stages of a remote
  // read are covered.
  terminal_.setScript(fmt::format("fail op=open path={} error=32\nfail op=read path={}\n",
                                  paths::kIni, paths::kAppVersion));
  ASSERT_TRUE(connect());
  const InspectResult result = runInspect(files());
  EXPECT_EQ(result.device_id, "");
  EXPECT_EQ(result.app_version, "");  // and no program either
  // The settings file exists but could not be opened, and that is reported as ini=false.
  EXPECT_EQ(result.detail, "RAPI готов; app=false updater=false ini=false");
}

using SyncSettings = testing::TerminalTest;

TEST_F(SyncSettings, WritesNamePinAndVoiceAndAsksForARestart) {
  struct Case {
    std::vector<std::string> arguments;
    std::string want;
  };
  const std::string old = "SERVER=http://10.0.0.5:8096\r\nDEVICE_NAME=Old\r\nPIN=1111\r\n";
  const Case cases[] = {
      // Without a name and a PIN only the voice switch (on by default) is written; it follows
      // the empty line that the final line break leaves.
      {{}, old + "\r\nVOICE=1\r\n"},
      {{"--name", " Касса 2 ", "--pin", " 4321 ", "--voice", "Off"},
       "SERVER=http://10.0.0.5:8096\r\nDEVICE_NAME=Касса 2\r\nPIN=4321\r\n\r\nVOICE=0\r\n"},
  };
  // In the second case the name and PIN lines are replaced where they stand, the SERVER line
  // stays, and VOICE is added at the end. "Off" counts as off despite its capital letter.
  for (const Case& c : cases) {
    terminal_.put(paths::kIni, old);
    // Without this the marker of the first pass would satisfy the check in the second.
    fs::remove(terminal_.local(paths::kRestartMarker));
    EXPECT_TRUE(runSyncSettings(files(), parseArgs(c.arguments), console_));
    EXPECT_EQ(terminal_.get(paths::kIni), c.want);
    EXPECT_EQ(terminal_.get(paths::kRestartMarker), "settings\r\n");
  }
  EXPECT_EQ(out_.str(),
            "synced: MK500 name/PIN/voice; restart requested\n"
            "synced: MK500 name/PIN/voice; restart requested\n");
}

TEST_F(SyncSettings, FailuresLeaveTheSettingsAndWriteNoMarker) {
  struct Case {
    std::string name;
    std::optional<std::string> ini;
    std::string script;
    std::vector<std::string> arguments;
    std::string error;
  };
  // The last case fails the opening of the ".slnew" neighbour, so the settings file itself must
  // still hold PIN=1.
  const Case cases[] = {
      {"no settings file",
       std::nullopt,
       "",
       {"--name", "A"},
       fmt::format("read INI: CeCreateFile read {}: The system cannot find the file specified.",
                   paths::kIni)},
      {"a line break in the PIN",
       "PIN=1\r\n",
       "",
       {"--pin", "1\r\nSERVER=http://evil"},
       "invalid value for --pin"},
      {"a line break in the name",
       "PIN=1\r\n",
       "",
       {"--name", "A\nPIN=0"},
       "invalid value for --name"},
      {"the settings file cannot be replaced",
       "PIN=1\r\n",
       fmt::format("fail op=open path={}.slnew\n", paths::kIni),
       {"--pin", "2"},
       fmt::format("CeCreateFile {}.slnew: Access is denied.", paths::kIni)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears everything the previous case left, so that the case without a settings file really
    // starts without one.
    fs::remove_all(terminal_.root() / "Application");
    fs::create_directories(terminal_.local(paths::kInstallDir));
    if (c.ini) terminal_.put(paths::kIni, *c.ini);
    terminal_.setScript(c.script);
    ASSERT_TRUE(connect());
    auto synced = runSyncSettings(files(), parseArgs(c.arguments), console_);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error().message, c.error);
    // get() yields an empty optional for a missing file, so this also proves that no settings file
    // was created.
    EXPECT_EQ(terminal_.get(paths::kIni), c.ini);
    EXPECT_FALSE(terminal_.exists(paths::kRestartMarker));
  }
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace scanlume::wince
