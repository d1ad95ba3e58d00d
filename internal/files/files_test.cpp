/*
 * Checks the file functions on a real disk, with a fresh temporary folder for each test. The
 * fixture reads file modes and lists what lies beside the target, so a test can show both the
 * right content and that no temporary stays. Failures come from real obstacles, such as a folder
 * in the target's place or a missing parent. One test forks writers and kills them at work.
 * UmaskScope puts the umask back, as it belongs to the whole process.
 */
#include "internal/files/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/support/temp_dir.h"

namespace scanlume::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  // Everything in the test folder apart from `keep`.
  std::vector<std::string> strays(std::string_view keep) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != keep) names.push_back(entry.path().filename());
    }
    return names;
  }

  testsupport::TempDir temp_;
  // Declared after temp_, which has to exist before its path is read.
  fs::path dir_ = temp_.path();
};

// Restores the process umask at the end of a test.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous); }
  mode_t previous;
};

TEST_F(FilesTest, WriteSetsExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Under umask 0077 a mode given only to open() would come out as 0600 instead of 0644; mask 0
  // shows that 0600 is not widened either.
  for (auto c : {Case{0077, 0644}, Case{0, 0600}, Case{0022, 0640}}) {
    UmaskScope scope(c.umask);
    fs::path target = dir_ / "config.json";
    ASSERT_TRUE(writeFileAtomic(target, "{\"a\":1}\n", c.mode).has_value());
    EXPECT_EQ(modeOf(target), c.mode);
    EXPECT_EQ(readFile(target).value_or("<error>"), "{\"a\":1}\n");
  }
  EXPECT_TRUE(strays("config.json").empty());
}

TEST_F(FilesTest, WriteReplacesAndLeavesNoTemporaryOnFailure) {
  fs::path target = dir_ / "devices.json";
  ASSERT_TRUE(writeFileAtomic(target, "old", 0600).has_value());
  ASSERT_TRUE(writeFileAtomic(target, "", 0600).has_value());
  EXPECT_EQ(readFile(target).value_or("<error>"), "");

  // A folder in the target's place makes the rename fail after the temporary was written.
  fs::path blocked = dir_ / "blocked";
  fs::create_directory(blocked);
  fs::path inside = blocked / "child";
  std::ofstream(inside) << "x";
  auto result = writeFileAtomic(blocked, "new", 0600);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("rename"), std::string::npos) << result.error().message;
  for (const auto& name : strays("devices.json")) EXPECT_EQ(name, "blocked");

  EXPECT_FALSE(writeFileAtomic(dir_ / "missing" / "x.json", "x", 0600).has_value());
}

TEST_F(FilesTest, ReadTellsMissingFromOtherFailures) {
  fs::path missing = dir_ / "nothing.json";
  auto absent = readFileIfExists(missing);
  // The outer value says that no error occurred, the inner one whether a file was there.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto error = readFile(missing);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message, "open " + missing.string() + ": No such file or directory");

  EXPECT_FALSE(readFileIfExists(dir_).has_value());  // a folder is not readable as a file

  // 200,000 bytes need at least four reads of the 65,536-byte buffer (three give 196,608), and the
  // zero byte would cut short anything that took the content for a C string.
  std::string big(200000, 'z');
  big[123457] = '\0';
  ASSERT_TRUE(writeFileAtomic(dir_ / "big", big, 0600).has_value());
  auto present = readFileIfExists(dir_ / "big");
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ(**present, big);
}

TEST_F(FilesTest, IdentityChangesWithEveryNewVersion) {
  const fs::path path = dir_ / "config.json";
  auto missing = fileIdentity(path);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(writeFileAtomic(path, "a", 0600).has_value());
  auto first = fileIdentity(path);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(fileIdentity(path), first);
  // The same bytes written again are another file.
  ASSERT_TRUE(writeFileAtomic(path, "a", 0600).has_value());
  // The temporary is created while the old file still holds its inode, so the inode numbers differ
  // even when size and time agree.
  EXPECT_NE(fileIdentity(path), first);

  ASSERT_TRUE(writeFileAtomic(dir_ / "plain", "x", 0600).has_value());
  EXPECT_FALSE(fileIdentity(dir_ / "plain" / "below").has_value());  // not a folder: an error
}

TEST_F(FilesTest, EnsureDirMakesParentsWithExactMode) {
  UmaskScope scope(0077);
  fs::path deep = dir_ / "DataHub" / "recovery" / "manager";
  ASSERT_TRUE(ensureDir(deep, 0755).has_value());
  EXPECT_EQ(modeOf(dir_ / "DataHub"), 0755u);
  EXPECT_EQ(modeOf(deep), 0755u);

  ::chmod((dir_ / "DataHub").c_str(), 0700);
  // The deepest folder exists, so the walk stops at its first step and touches no parent.
  ASSERT_TRUE(ensureDir(deep, 0755).has_value());
  EXPECT_EQ(modeOf(dir_ / "DataHub"), 0700u);  // existing folders keep their mode

  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(ensureDir(dir_ / "file", 0700).has_value());
  // stat() answers ENOTDIR, not ENOENT, so nothing is created.
  EXPECT_FALSE(ensureDir(dir_ / "file" / "sub", 0700).has_value());
}

// A writer killed at any moment leaves the target holding one whole version or the other, and
// whatever it left behind does not stop the next writer.
TEST_F(FilesTest, KilledWriterNeverLeavesAMix) {
  const fs::path target = dir_ / "state.json";
  // Different letters and lengths make a mix visible: the second text written over the first in
  // place would be 200,000 b followed by 100,000 a.
  const std::string first(300000, 'a');
  const std::string second(200000, 'b');
  using Writer = Result<void> (*)(const fs::path&, std::string_view, mode_t);
  const Writer writers[] = {static_cast<Writer>(writeFileAtomic), writeFileThroughNew};
  ASSERT_TRUE(writeFileAtomic(target, first, 0600).has_value());

  // Even rounds use the random name, odd ones the fixed .new name. Together with round % 5 below,
  // 24 rounds meet each pairing of writer and count at least twice.
  for (int round = 0; round < 24; ++round) {
    const Writer writeFile = writers[round % 2];
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        // The texts alternate so that each write changes the content. _exit() ends the child
        // without running the test program's exit handlers.
        if (!writeFile(target, i % 2 == 0 ? second : first, 0600)) ::_exit(3);
        if (::write(ready[1], "w", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    // Let the child finish a varying number of writes, then kill it in the middle of the next.
    char signal = 0;
    // Waits for 1 to 5 finished writes: round 7 gives 7 % 5 = 2, so three bytes are read. With the
    // parent's write end closed, a child that has exited makes read() return 0 instead of
    // blocking.
    for (int done = 0; done <= round % 5; ++done) ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    // A child that left by itself, with 3 for a failed write or 4 for a failed report, fails the
    // test here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << status;

    auto content = readFile(target);
    ASSERT_TRUE(content.has_value()) << content.error().message;
    ASSERT_TRUE(*content == first || *content == second)
        << "round " << round << " size " << content->size();
  }
}

TEST_F(FilesTest, NamedTemporaryLeavesOnlyTheTarget) {
  fs::path target = dir_ / "config.json";
  // The plus turns the lambda into a plain function pointer, which works only without captures.
  auto namer = +[](std::string_view name, std::uint64_t random) {
    return "." + std::string(name) + ".tmp-" + std::to_string(random);
  };
  ASSERT_TRUE(writeFileAtomic(target, "one", 0600, namer).has_value());
  EXPECT_EQ(readFile(target).value(), "one");
  EXPECT_TRUE(strays("config.json").empty());
  // A temporary name that cannot be created fails the write and leaves the target alone.
  auto intoMissingFolder = +[](std::string_view, std::uint64_t) { return std::string("no/such"); };
  // The name leads into a folder that does not exist, so open() gives ENOENT and no other name is
  // tried.
  EXPECT_FALSE(writeFileAtomic(target, "two", 0600, intoMissingFolder).has_value());
  EXPECT_EQ(readFile(target).value(), "one");
}

TEST_F(FilesTest, WriteThroughNewReplacesWhatAnEarlierWriteLeft) {
  UmaskScope scope(0);
  const fs::path target = dir_ / "devices.json";
  const fs::path temporary = dir_ / "devices.json.new";
  ASSERT_TRUE(writeFileThroughNew(target, "one", 0600).has_value());
  EXPECT_EQ(readFile(target).value(), "one");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_TRUE(strays("devices.json").empty());

  // A leftover of a crashed write, and a link planted in its place, are replaced, not written
  // through.
  std::ofstream(temporary) << "half a wri";
  ASSERT_TRUE(writeFileThroughNew(target, "two", 0644).has_value());
  EXPECT_EQ(readFile(target).value(), "two");
  EXPECT_EQ(modeOf(target), 0644u);
  const fs::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::create_symlink(elsewhere, temporary);
  ASSERT_TRUE(writeFileThroughNew(target, "three", 0600).has_value());
  EXPECT_EQ(readFile(target).value(), "three");
  // Had the write followed the link, this file would now hold the new text.
  EXPECT_EQ(readFile(elsewhere).value(), "untouched");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_FALSE(fs::exists(temporary));

  // A failed rename leaves the target as it was and no temporary.
  fs::create_directories(dir_ / "blocked" / "child");
  EXPECT_FALSE(writeFileThroughNew(dir_ / "blocked", "x", 0600).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "blocked.new"));
}

TEST_F(FilesTest, LeftoverTemporariesOfOurOwnNamingGoAtStart) {
  struct Case {
    std::string name;
    bool removed;
  };
  // Removal needs the exact .new name, or a dot after the prefix and 12 lowercase hex digits
  // before .tmp. The near misses have an extra letter after the prefix, capitals, 11 digits, or 12
  // characters that are not all hex.
  const Case cases[] = {
      {"devices.json.new", true},
      {"devices.json.0123456789ab.tmp", true},
      {"devices.json.damaged-17.a1b2c3d4e5f6.tmp", true},
      {"devices.json", false},
      {"devices.json.damaged-17", false},
      {"devices.json.new.1", false},
      {"devices.jsonx.0123456789ab.tmp", false},
      {"devices.json.0123456789AB.tmp", false},
      {"devices.json.0123456789a.tmp", false},
      {"devices.json.notrandomhex.tmp", false},
      {"bootstraps.json.new", false},
      {"other.0123456789ab.tmp", false},
  };
  for (const Case& c : cases) std::ofstream(dir_ / c.name) << "x";
  // Its name fits the pattern, but unlink() does not remove folders.
  fs::create_directory(dir_ / "devices.json.fedcba987654.tmp");

  removeLeftoverTemporaries(dir_, "devices.json");
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir_ / "devices.json.fedcba987654.tmp"));
}

TEST_F(FilesTest, CreateExclusiveKeepsTheFirstContent) {
  UmaskScope scope(0);
  fs::path target = dir_ / "machine.seed";
  EXPECT_EQ(createFileExclusive(target, "first", 0600).value(), true);
  EXPECT_EQ(createFileExclusive(target, "second", 0600).value(), false);
  EXPECT_EQ(readFile(target).value(), "first");
  EXPECT_EQ(modeOf(target), 0600u);
  // Both calls wrote a temporary, the refused one too, and both removed it.
  EXPECT_TRUE(strays("machine.seed").empty());
  EXPECT_FALSE(createFileExclusive(dir_ / "missing" / "seed", "x", 0600).has_value());
}

}  // namespace
}  // namespace scanlume::files
