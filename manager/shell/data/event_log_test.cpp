/*
 * Writes through a real EventLog in a temporary folder and checks the bytes that reach the disk:
 * the line format, the cut of long messages, the move to the older file and the tail. The size
 * checks count 20 bytes for stamp and space before the message and 2 for CR LF after it.
 */
#include "manager/shell/data/event_log.h"

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::manager {
namespace {

namespace fs = std::filesystem;

// The marker as it stands in the file: the notice given to the rotating log has no line feeds of
// its own, yet one appears on each side.
constexpr std::string_view kMarker = "\n...[обрезано Manager: слишком большой блок]...\n";

struct EventLogTest : ::testing::Test {
  testsupport::TempDir dir;
  DataFolder folder{dir.path() / "Scanlume Connector"};
  EventLog events{folder};

  std::string live() { return files::readFile(folder.eventLog()).value_or(""); }
  fs::path older() { return fs::path(folder.eventLog().string() + ".1"); }
};

TEST_F(EventLogTest, EntryIsStampedLineWithCRLFInAFolderMadeOnDemand) {
  events.write("Manager v1 started");
  const std::string text = live();
  // "2006-01-02 15:04:05 Manager v1 started\r\n"
  ASSERT_EQ(text.size(), 20 + 18 + 2u) << text;
  // In the expected pattern '9' means any digit; the other positions must match exactly. The space
  // at index 19 is checked with the message below.
  for (std::size_t i = 0; i < 19; ++i) {
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '9';
    EXPECT_TRUE(expected == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                : text[i] == expected)
        << text;
  }
  EXPECT_EQ(text.substr(19), " Manager v1 started\r\n");
}

TEST_F(EventLogTest, MessageAboveLimitKeepsItsEdgesAroundTheMarker) {
  // Counted in bytes: each Cyrillic letter takes two in UTF-8.
  ASSERT_EQ(kMarker.size(), 74u);
  std::string message(300000, 'm');
  message.replace(0, 5, "HEAD:");
  message.replace(message.size() - 5, 5, ":TAIL");
  events.write(message);
  const std::string text = live();
  // Takes off the 20 bytes in front and the CR LF behind, 22 in all.
  const std::string kept = text.substr(20, text.size() - 22);
  ASSERT_EQ(kept.size(), 2 * EventLog::kKeptEdge + kMarker.size());
  EXPECT_EQ(kept.substr(0, EventLog::kKeptEdge), message.substr(0, EventLog::kKeptEdge));
  EXPECT_EQ(kept.substr(EventLog::kKeptEdge, kMarker.size()), kMarker);
  EXPECT_EQ(kept.substr(kept.size() - EventLog::kKeptEdge),
            message.substr(message.size() - EventLog::kKeptEdge));

  // A message of exactly the limit stays whole.
  fs::remove(folder.eventLog());
  // 262144 bytes is the largest message that is not cut.
  events.write(std::string(EventLog::kMaxMessage, 'x'));
  EXPECT_EQ(live().size(), 20 + EventLog::kMaxMessage + 2);
}

TEST_F(EventLogTest, EntryThatWouldPassFiveMiBStartsAFreshFileAndReplacesTheOlderOne) {
  ASSERT_TRUE(files::ensureDir(folder.root, 0755));
  ASSERT_TRUE(files::writeFileAtomic(folder.eventLog(), std::string(5242000, 'a'), 0644));
  ASSERT_TRUE(files::writeFileAtomic(older(), "previous generation", 0644));

  // The entry is 1022 bytes long, and 5242000 + 1022 = 5243022 passes the limit of 5242880, so the
  // full file moves to ".1" first and takes the place of the previous one.
  events.write(std::string(1000, 'b'));

  EXPECT_EQ(fs::file_size(older()), 5242000u);
  EXPECT_EQ(live().size(), 20 + 1000 + 2u);

  // Below the limit the entry is appended.
  events.write("next");
  EXPECT_EQ(fs::file_size(older()), 5242000u);
  EXPECT_TRUE(live().ends_with(" next\r\n"));
}

TEST_F(EventLogTest, OlderGenerationAboveFiveMiBIsDeletedWithoutRotation) {
  ASSERT_TRUE(files::ensureDir(folder.root, 0755));
  // One byte above the limit is enough for the older file to go, though there is no live file to
  // move into its place.
  ASSERT_TRUE(files::writeFileAtomic(older(), std::string(EventLog::kMaxFile + 1, 'o'), 0644));
  events.write("small");
  EXPECT_FALSE(fs::exists(older()));
  EXPECT_TRUE(live().ends_with(" small\r\n"));
}

TEST_F(EventLogTest, TailGivesTheLastBytesOrAllOrNothing) {
  // Nothing has been written yet, so the file cannot be opened and the tail is empty.
  EXPECT_EQ(events.tail(262144), "");
  ASSERT_TRUE(files::ensureDir(folder.root, 0755));
  const std::string hundred(100, 'h');
  ASSERT_TRUE(files::writeFileAtomic(folder.eventLog(), hundred, 0644));
  EXPECT_EQ(events.tail(262144), hundred);
  EXPECT_EQ(events.tail(10), hundred.substr(90));
}

}  // namespace
}  // namespace scanlume::manager
