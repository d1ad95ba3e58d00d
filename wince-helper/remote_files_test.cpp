/*
 * Exercises the file layer on a simulated terminal whose files lie in a local folder, so that a
 * test can prepare and inspect them directly while the calls under test go through the Remote API.
 * Failures are scripted: setScript must be followed by connect(), since a new session reads the
 * script and also replaces the object behind files(). Sharing conflicts come from a file lock held
 * by the test or from a scripted error code. Waiting is measured on the fixture's clock, so long
 * retries and time-outs need not pass in real time.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include "wince-helper/terminal_paths.h"
#include "wince-helper/test_fixture.h"

namespace scanlume::wince {
namespace {

namespace fs = std::filesystem;
namespace mk500 = scanlume::testing::mk500;
using testing::TerminalTest;

constexpr std::string_view kTarget = "\\Application\\MK500Scanlume\\CERDISP2.exe";
constexpr std::string_view kNotFound = "The system cannot find the file specified.";
// The text for error 32, which the retry test scripts; the lock of RunningProgram leads to the
// same text.
constexpr std::string_view kInUse =
    "The process cannot access the file because it is being used by another process.";

// Holds a terminal file as a running program holds its program file: shared with readers only.
class RunningProgram {
 public:
  // The shared lock is what makes the simulated terminal refuse to move or delete the file while
  // reads still succeed. It lasts until the descriptor is closed, so the object's scope is the
  // time the program "runs".
  explicit RunningProgram(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY)) {
    EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
  }
  ~RunningProgram() { ::close(fd_); }

 private:
  int fd_;
};

using FileLayer = TerminalTest;

TEST_F(FileLayer, FoldersAndExistence) {
  EXPECT_TRUE(files().remoteMkdir("\\Application"));
  EXPECT_TRUE(files().remoteMkdir("\\Application"));  // already there
  EXPECT_TRUE(files().remoteExists("\\Application"));
  // Only the last folder of a path is created; a missing parent is an error and not made on the
  // way.
  auto orphan = files().remoteMkdir("\\Missing\\Child");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "The system cannot find the path specified.");
  EXPECT_FALSE(files().remoteExists("\\Application\\nothing"));
  // The explicit length keeps the zero inside: 12 characters of "\Application", the zero and "x"
  // make 14. The answer is false although "\Application" itself exists.
  EXPECT_FALSE(files().remoteExists(std::string("\\Application\0x", 14)));
}

TEST_F(FileLayer, ReadsWholeFilesUpToTheCap) {
  terminal_.put("\\a.txt", "Касса\r\n");
  EXPECT_EQ(files().readRemoteFile("\\a.txt").value(), "Касса\r\n");
  auto missing = files().readRemoteFile("\\b.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, fmt::format("CeCreateFile read \\b.txt: {}", kNotFound));
  // Four characters with the zero in third place; the path is refused before any call, so the
  // message carries no call name.
  auto zero = files().readRemoteFile(std::string("\\a\0b", 4));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "invalid argument");

  terminal_.put("\\big.bin", "");
  // Growing the file by resizing gives the exact boundary size without building the content in the
  // test. 67108864 bytes must pass, and one byte more must fail.
  fs::resize_file(terminal_.local("\\big.bin"), kReadCap);
  auto big = files().readRemoteFile("\\big.bin");
  ASSERT_TRUE(big) << big.error().message;
  EXPECT_EQ(big->size(), kReadCap);
  fs::resize_file(terminal_.local("\\big.bin"), kReadCap + 1);
  auto tooBig = files().readRemoteFile("\\big.bin");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message, "remote file too large");
}

TEST_F(FileLayer, ReadFailuresAreReported) {
  terminal_.put("\\a.txt", "x");
  // The rule names the path in capitals and still matches "\a.txt". It fails the read and not the
  // open, so the error comes from inside the read loop.
  terminal_.setScript("fail op=read path=\\A.TXT error=5\n");
  ASSERT_TRUE(connect());
  auto read = files().readRemoteFile("\\a.txt");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "CeReadFile \\a.txt: Access is denied.");
}

TEST_F(FileLayer, InstallReplacesSafely) {
  const fs::path fresh = localFile("new.exe", "new program");
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the target's content, none when missing
    std::optional<std::string> staleCopy;
    std::string script;
    std::string error;  // empty: success
    std::string after;  // the target's content afterwards
    bool copyStays = false;
  };
  // Without an error code in the rule, the failure reads as "Access is denied."
  const std::string finalMoveError =
      fmt::format("CeMoveFile {0}.slnew -> {0}: Access is denied.", kTarget);
  // In both failing cases the target keeps its old content and the ".slnew" copy stays. The failed
  // final move must also have moved ".slold" back, which is why that name is expected to be gone
  // in every case.
  const Case cases[] = {
      {"missing target", std::nullopt, std::nullopt, "", "", "new program"},
      {"existing target", "old program", std::nullopt, "", "", "new program"},
      {"stale copy of an earlier attempt", "old program", "half a co", "", "", "new program"},
      {"failing final move restores the old file", "old program", std::nullopt,
       fmt::format("fail op=move path={}.slnew\n", kTarget), finalMoveError, "old program", true},
      {"failing copy changes nothing", "old program", std::nullopt,
       fmt::format("fail op=write path={}.slnew\n", kTarget),
       fmt::format("CeWriteFile {}.slnew: Access is denied.", kTarget), "old program", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder, so that no side file of the case before can pass for
    // a result of this one.
    fs::remove_all(terminal_.root() / "Application");
    if (c.before) terminal_.put(kTarget, *c.before);
    if (c.staleCopy) terminal_.put(std::string(kTarget) + ".slnew", *c.staleCopy);
    // With no target to put, another file makes the folder exist; the case is about a missing
    // file, not a missing folder.
    if (!c.before) terminal_.put("\\Application\\MK500Scanlume\\other", "");
    // Set even when empty, so that the rule of the previous case does not carry over into this
    // session.
    terminal_.setScript(c.script);
    ASSERT_TRUE(connect());
    auto installed = files().installRemoteFile(fresh, kTarget);
    if (c.error.empty()) {
      EXPECT_TRUE(installed) << installed.error().message;
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, c.error);
    }
    EXPECT_EQ(terminal_.get(kTarget), c.after);
    EXPECT_FALSE(terminal_.exists(std::string(kTarget) + ".slold"));
    EXPECT_EQ(terminal_.exists(std::string(kTarget) + ".slnew"), c.copyStays);
  }
}

TEST_F(FileLayer, AHeldTargetStaysAndTheCopyGoes) {
  terminal_.put(kTarget, "running program");
  // The push to ".slnew" succeeds, as that is another file. The lock only stops the first move,
  // and the install then deletes the new copy, unlike after a failed final move.
  RunningProgram running(terminal_.local(kTarget));
  auto installed = files().installRemoteFile(localFile("new.exe", "new"), kTarget);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message,
            fmt::format("CeMoveFile {0} -> {0}.slold: {1}", kTarget, kInUse));
  EXPECT_EQ(terminal_.get(kTarget), "running program");
  EXPECT_FALSE(terminal_.exists(std::string(kTarget) + ".slnew"));
  // Reading a running program works: backups read program files.
  EXPECT_EQ(files().readRemoteFile(kTarget).value(), "running program");
}

TEST_F(FileLayer, InstallRetriesAHeldFileWithAPauseAfterEachFailure) {
  const fs::path fresh = localFile("new.exe", "new");
  terminal_.put(kTarget, "old");
  // The first three attempts fail at opening the copy and the fourth succeeds, which makes three
  // pauses.
  terminal_.setScript(fmt::format("fail op=open path={}.slnew times=3 error=32\n", kTarget));
  ASSERT_TRUE(connect());
  EXPECT_TRUE(files().installWithRetry(fresh, kTarget, 20));
  EXPECT_EQ(terminal_.get(kTarget), "new");
  EXPECT_EQ(clock_.slept(), 3 * kPollInterval);

  // With no count the rule keeps failing, so all 20 attempts are used up.
  terminal_.setScript(fmt::format("fail op=open path={}.slnew error=32\n", kTarget));
  ASSERT_TRUE(connect());
  // The clock's total runs on from the first half of the test, so only the difference counts.
  const auto before = clock_.slept();
  auto stuck = files().installWithRetry(fresh, kTarget, 20);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, fmt::format("CeCreateFile {}.slnew: {}", kTarget, kInUse));
  EXPECT_EQ(clock_.slept() - before, 20 * kPollInterval);  // the last failure pauses too

  EXPECT_FALSE(files().installWithRetry(fresh, kTarget, 0));  // still one attempt
  // Measured from the same start: the 20 pauses above and one for the single attempt made here.
  EXPECT_EQ(clock_.slept() - before, 21 * kPollInterval);
}

TEST_F(FileLayer, DeleteAndMove) {
  EXPECT_TRUE(files().deleteRemoteFile("\\never.txt"));
  terminal_.put("\\a.txt", "a");
  terminal_.put("\\b.txt", "b");
  // This refusal is the reason an install moves the old file away and clears ".slold" first.
  auto onto = files().moveRemoteFile("\\a.txt", "\\b.txt");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().message,
            "CeMoveFile \\a.txt -> \\b.txt: Cannot create a file when that file already exists.");
  {
    // The lock ends with this block; the move and the delete after it need the file free.
    RunningProgram running(terminal_.local("\\a.txt"));
    auto held = files().deleteRemoteFile("\\a.txt");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, fmt::format("CeDeleteFile \\a.txt: {}", kInUse));
  }
  EXPECT_TRUE(files().moveRemoteFile("\\a.txt", "\\c.txt"));
  EXPECT_TRUE(files().deleteRemoteFile("\\c.txt"));
  EXPECT_FALSE(terminal_.exists("\\c.txt"));
}

TEST_F(FileLayer, WriteGoesThroughATemporaryFileThatIsRemoved) {
  // The temporary folder is redirected to an empty one of the test's own, so that a leftover file
  // would show. It must exist before the first write.
  const fs::path temporary = terminal_.scratch() / "tmp";
  fs::create_directories(temporary);
  ::setenv("TMPDIR", temporary.c_str(), 1);
  EXPECT_TRUE(files().writeRemoteFile("\\x.ini", "A=1\r\n"));
  // The second write fails after its temporary file was made, which checks the removal on the
  // error path and that the old content stays.
  terminal_.setScript("fail op=open path=\\x.ini.slnew\n");
  ASSERT_TRUE(connect());
  EXPECT_FALSE(files().writeRemoteFile("\\x.ini", "A=2\r\n"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(terminal_.get("\\x.ini"), "A=1\r\n");
  EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(FileLayer, StartsProgramsWithTheirCommandLine) {
  terminal_.put(kTarget, "display");
  EXPECT_TRUE(files().startRemoteProcess(kTarget, "  "));
  EXPECT_TRUE(files().startRemoteProcess(kTarget, "-h 10.0.0.2 -c"));
  // A start without a command line is recorded as the program alone; otherwise a tab and the
  // command line follow, with the program quoted in front of the arguments.
  EXPECT_EQ(terminal_.processes(),
            (std::vector<std::string>{std::string(kTarget),
                                      fmt::format("{0}\t\"{0}\" -h 10.0.0.2 -c", kTarget)}));
  auto missing = files().startRemoteProcess("\\Application\\none.exe", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            fmt::format("CeCreateProcess \\Application\\none.exe: {}", kNotFound));
}

// A failed assertion here only leaves this helper; the calling test goes on.
void startAgent(const mk500::SimulatedTerminal& terminal, RemoteFiles& files) {
  terminal.put(paths::kAgent, "agent version=31.10\n");
  ASSERT_TRUE(files.startRemoteProcess(paths::kAgent, "--agent"));
}

// The running agent gets a moment of real time between polls to see its stop marker.
class AgentLock : public TerminalTest {
 protected:
  // Of each one-second poll pause, 50 milliseconds pass in real time.
  AgentLock() : TerminalTest(0.05) {}
};

TEST_F(AgentLock, HeldWhileTheAgentRunsAndFreeOnceItStopped) {
  EXPECT_FALSE(files().agentLockHeld());  // no lock file
  startAgent(terminal_, files());
  EXPECT_TRUE(files().agentLockHeld());
  EXPECT_TRUE(files().waitAgentLock(true, std::chrono::seconds(12)));
  terminal_.put(paths::kAgentStop, "stop\r\n");
  EXPECT_TRUE(files().waitAgentLock(false, std::chrono::seconds(45)));
  // The file outlives the agent, so its existence alone does not mean the lock is held.
  EXPECT_TRUE(terminal_.exists(paths::kAgentLock));  // left behind, readable
}

using AgentLockTimeouts = TerminalTest;

TEST_F(AgentLockTimeouts, WaitsGiveUpAfterTheirTime) {
  // The agent started below will not react to its stop marker, so the second wait has to run into
  // its time-out.
  terminal_.setScript("agent ignore-stop\n");
  ASSERT_TRUE(connect());
  // No agent has been started yet, so there is no lock file and the wait can only time out.
  auto notTaken = files().waitAgentLock(true, std::chrono::seconds(12));
  ASSERT_FALSE(notTaken);
  EXPECT_EQ(notTaken.error().message, "exclusive Agent lock was not acquired");
  startAgent(terminal_, files());
  terminal_.put(paths::kAgentStop, "stop\r\n");
  // Taken after the first wait, whose pauses would otherwise count towards the 45 seconds.
  const auto before = clock_.slept();
  auto stillHeld = files().waitAgentLock(false, std::chrono::seconds(45));
  ASSERT_FALSE(stillHeld);
  EXPECT_EQ(stillHeld.error().message, "exclusive Agent lock is still held");
  EXPECT_GE(clock_.slept() - before, std::chrono::seconds(45));
}

}  // namespace
}  // namespace scanlume::wince
