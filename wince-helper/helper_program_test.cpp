// The helper program as the desktop manager runs it: a child process over the stand-in.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "internal/crypto/crypto.h"
#include "internal/json/json.h"
#include "testing/mk500sim/simulated_terminal.h"
#include "wince-helper/backup.h"
#include "wince-helper/terminal_paths.h"

namespace scanlume::wince {
namespace {

namespace mk500 = scanlume::testing::mk500;
using mk500::runProgram;

// Points the library variable at the fake library before each test and removes it afterwards, so a
// test that changes it, as StartOrder does for each case, passes nothing on to the next. The
// variable has to be set before helper() starts the child process.
class HelperProgram : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("SCANLUME_RAPI_LIBRARY", SCANLUME_FAKE_RAPI, 1); }
  void TearDown() override { ::unsetenv("SCANLUME_RAPI_LIBRARY"); }

  static mk500::ProgramRun helper(const std::vector<std::string>& arguments) {
    return runProgram(SCANLUME_WINCE_HELPER_BIN, arguments);
  }

  mk500::SimulatedTerminal terminal_;
};

// Pins the order of the start-up checks through which message wins. With no command the usage
// appears although the library path is wrong too, and an unknown word over a failing session
// reports the session.
TEST_F(HelperProgram, StartOrder) {
  struct Case {
    std::string name;
    std::string library;
    std::string script;
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;
    std::string err;  // a prefix of standard error
  };
  const std::string ready = "connected: WMDC/RAPI connection is ready\n";
  const Case cases[] = {
      // The usage comes before the library is even looked for.
      {"no command",
       "/nonexistent/rapi.dll",
       "",
       {},
       1,
       "",
       "usage: status|inspect|deploy|sync-settings|start-cerdisp\n"},
      {"no library",
       "/nonexistent/rapi.dll",
       "",
       {"status"},
       1,
       "",
       "rapi.dll not found: /nonexistent/rapi.dll: cannot open shared object file"},
      {"status", SCANLUME_FAKE_RAPI, "", {"status"}, 0, ready, ""},
      {"command words ignore case", SCANLUME_FAKE_RAPI, "", {"STATUS"}, 0, ready, ""},
      {"the plain session start", SCANLUME_FAKE_RAPI_NO_INIT_EX, "", {"Status"}, 0, ready, ""},
      {"unknown command",
       SCANLUME_FAKE_RAPI,
       "",
       {"frobnicate", "--x", "1"},
       1,
       "",
       "unknown command\n"},
      // The session opens before the command word is judged.
      {"unknown command without a session",
       SCANLUME_FAKE_RAPI,
       "init fail hresult=0x80004005",
       {"frobnicate"},
       1,
       "",
       "CeRapiInitEx failed: HRESULT 0x80004005\n"},
      {"session refused",
       SCANLUME_FAKE_RAPI,
       "init result hresult=0x80070005",
       {"status"},
       1,
       "",
       "RAPI initialization failed: HRESULT 0x80070005\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SCANLUME_RAPI_LIBRARY", c.library.c_str(), 1);
    terminal_.setScript(c.script);
    const mk500::ProgramRun run = helper(c.arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    // Only a prefix is compared, because the text after a loader error may vary. Every string
    // starts with an empty prefix, so the next check is what makes an expected empty error output
    // strict.
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_EQ(run.err.empty(), c.err.empty()) << run.err;
  }
}

// Covers both sides of the host check: a refused host must leave the process list empty, not
// merely return 1, and an accepted one must reach the remote command line.
TEST_F(HelperProgram, StartsTheRemoteDisplayServer) {
  terminal_.put(paths::kCerDisp, "display");
  const mk500::ProgramRun bad = helper({"start-cerdisp", "--host", "10.0.0.2; reboot"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err, "bad CerHost address\n");
  EXPECT_TRUE(terminal_.processes().empty());

  // The blanks around the address must be gone from both the printed line and the command line
  // below.
  const mk500::ProgramRun run = helper({"start-cerdisp", "--host", " 10.0.0.2 "});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "started: CERDISP2.exe -> 10.0.0.2\n");
  // A recorded process is the program path, a tab, then the command line, which repeats the path
  // in quotes before the arguments.
  EXPECT_EQ(terminal_.processes(),
            std::vector<std::string>{std::string(paths::kCerDisp) + "\t\"" +
                                     std::string(paths::kCerDisp) + "\" -h 10.0.0.2 -c"});
}

// The device id must come out of the INI text without its line break. The closing check ties
// detail to the end of the object, and ini=true there means the file was read and was not empty.
TEST_F(HelperProgram, InspectPrintsOneJsonLine) {
  terminal_.put(paths::kIni, "DEVICE_ID=mk500-7\r\n");
  const mk500::ProgramRun run = helper({"inspect"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("{\"ok\":true,\"connected\":true,\"device_id\":\"mk500-7\","))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("ini=true\"}\n")) << run.out;
}

// A terminal with an older installation whose agent is set to start at boot but not running.
class DeployProgram : public HelperProgram {
 protected:
  // The base SetUp has to run as well, since it selects the library that the helper loads.
  // DEVICE_ID in the INI matters later: the tests expect a deploy to keep it.
  void SetUp() override {
    HelperProgram::SetUp();
    terminal_.put(paths::kApp, "app version=31.5\n");
    terminal_.put(paths::kAgent, "agent version=31.5\n");
    terminal_.put(paths::kCerDisp, "display 1");
    terminal_.put(paths::kIni, "SERVER=http://old\r\nDEVICE_ID=mk500-1700000000-12\r\n");
    terminal_.put(paths::kAppAutostart, "\\Application\\MK500Scanlume\\Mk500Scanlume.exe\r\n");
    terminal_.put(paths::kAgentAutostart,
                  "\\Application\\MK500Scanlume\\Ra500Durodod.exe --agent\r\n");
    terminal_.put(paths::kIdleScreen, "BM idle");
  }

  // Runs a full deploy with small text files in place of the programs. Each component's stream is
  // a temporary that closes at the end of its statement, so the content is on disk before the path
  // reaches the child process. No device id is passed, which leaves the one in the terminal's INI
  // as the source.
  mk500::ProgramRun deploy() const {
    auto component = [&](const char* name, std::string_view content) {
      const std::filesystem::path path = terminal_.scratch() / name;
      std::ofstream(path, std::ios::binary) << content;
      return path.string();
    };
    return helper({"deploy",
                   "--app",
                   component("app.exe", "app version=31.8\n"),
                   "--updater",
                   component("agent.exe", "agent version=31.10\n"),
                   "--cerdisp",
                   component("cerdisp.exe", "display 2"),
                   "--server",
                   "http://192.168.1.20:8096",
                   "--store-code",
                   "0012",
                   "--name",
                   "Касса 1",
                   "--pin",
                   "4321",
                   "--voice",
                   "1",
                   "--app-version",
                   "31.8",
                   "--updater-version",
                   "31.10",
                   "--backup-root",
                   backupRoot().string()});
  }

  std::filesystem::path backupRoot() const { return terminal_.scratch() / "backups"; }

  // The terminal's files apart from those its running agent writes itself.
  std::map<std::string, std::string> terminalFiles() const {
    // Works on a local copy of the file map, so dropping the two entries does not touch the
    // terminal.
    auto files = terminal_.files();
    files.erase(std::string(paths::kAgentLog));
    files.erase(std::string(paths::kAgentLock));
    return files;
  }
};

// Takes the terminal's files before the deploy and holds the manifest against them afterwards. An
// entry's hash must match the old content, so a backup made after the copy would fail here.
TEST_F(DeployProgram, DeploysWithABackupOfEveryFile) {
  const auto before = terminal_.files();
  const mk500::ProgramRun run = deploy();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("\ndevice_id: mk500-1700000000-12\n")) << run.out;
  EXPECT_EQ(terminal_.get(paths::kAgentLog), "Agent 31.10 started\r\n");

  // The folder name joins the --name value and the device id with two underscores.
  const std::filesystem::path folder = backupRoot() / "Касса 1__mk500-1700000000-12";
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  // Takes the first entry of the folder as this run's backup; the test deploys once.
  const auto run0 = *std::filesystem::directory_iterator(folder);
  std::ifstream in(run0.path() / "manifest.json");
  auto value = json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(value);
  auto manifest = json::decode<TerminalBackupManifest>(*value);
  ASSERT_TRUE(manifest);
  for (const TerminalBackupEntry& entry : manifest->entries) {
    auto original = before.find(entry.remote);
    // This has to be an ASSERT: it stops the test before original is dereferenced when an entry
    // claims a file that was not there.
    ASSERT_EQ(entry.existed, original != before.end()) << entry.remote;
    if (entry.existed) {
      EXPECT_EQ(entry.sha256, crypto::sha256Hex(original->second));
    }
  }
}

// Breaks the deploy at the move of CERDISP2.exe and expects the rollback to restore the earlier
// contents, including files handled before that point.
TEST_F(DeployProgram, AFailedDeployLeavesTheTerminalsFilesAsTheyWere) {
  const auto before = terminalFiles();
  // The script asks for one failure only, so that the moves of the rollback are not refused in
  // turn.
  terminal_.setScript(std::string("fail op=move path=") + std::string(paths::kCerDisp) +
                      " times=1 error=32\n");
  const mk500::ProgramRun run = deploy();
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(run.out.find("copy: CERDISP2.exe\n") != std::string::npos) << run.out;
  // The rollback line comes before the cause, because runHelper prints the returned error only
  // after dispatch has finished.
  EXPECT_TRUE(run.err.starts_with("rollback: restoring MK500 files\nCeMoveFile ")) << run.err;
  EXPECT_EQ(terminalFiles(), before);
  // The agent, stopped for the copy, runs again: the old one.
  EXPECT_TRUE(terminal_.get(paths::kAgentLog).value_or("").ends_with("Agent 31.5 started\r\n"));
}

}  // namespace
}  // namespace scanlume::wince
