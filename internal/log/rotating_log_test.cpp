#include "internal/log/rotating_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/files/files.h"
#include "testing/support/temp_dir.h"

namespace scanlume::log {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotice = "...[обрезано Manager Core: слишком большой блок]...";

class RotatingLogTest : public ::testing::Test {
 protected:
  static std::string read(const fs::path& path) { return files::readFile(path).value_or("<none>"); }

  void fill(const fs::path& path, size_t size, char c) {
    std::ofstream(path, std::ios::binary) << std::string(size, c);
  }

  testsupport::TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path path_ = dir_ / "manager-core.log";
  fs::path older_ = dir_ / "manager-core.log.1";
};

TEST_F(RotatingLogTest, CutsOnlyBlocksLongerThanTheLimit) {
  RotatingLog log(path_, kNotice);
  std::string whole(RotatingLog::kMaxBlock, 'w');
  ASSERT_EQ(log.write(whole).value_or(0), whole.size());
  EXPECT_EQ(read(path_), whole);

  fs::remove(path_);
  std::string longer = std::string(RotatingLog::kKeptEdge, 'h') + "MIDDLE" +
                       std::string(RotatingLog::kKeptEdge - 5, 't');
  ASSERT_EQ(longer.size(), RotatingLog::kMaxBlock + 1);
  ASSERT_EQ(log.write(longer).value_or(0), longer.size());  // the caller sees a full write
  std::string written = read(path_);
  ASSERT_EQ(written.size(), 524367u);
  std::string marker = "\n" + std::string(kNotice) + "\n";
  EXPECT_EQ(marker.size(), 79u);
  EXPECT_EQ(written, longer.substr(0, RotatingLog::kKeptEdge) + marker +
                         longer.substr(longer.size() - RotatingLog::kKeptEdge));
}

TEST_F(RotatingLogTest, RotatesBeforeGoingPastTheCap) {
  RotatingLog log(path_, kNotice);
  fill(path_, RotatingLog::kMaxFile - 10, 'a');
  ASSERT_TRUE(log.write("0123456789").has_value());  // exactly at the cap: no move
  EXPECT_EQ(fs::file_size(path_), RotatingLog::kMaxFile);
  EXPECT_FALSE(fs::exists(older_));

  ASSERT_TRUE(log.write("x").has_value());
  EXPECT_EQ(read(path_), "x");
  EXPECT_EQ(fs::file_size(older_), RotatingLog::kMaxFile);

  fill(path_, RotatingLog::kMaxFile, 'b');
  ASSERT_TRUE(log.write("y").has_value());  // the older generation is replaced, not kept
  EXPECT_EQ(read(path_), "y");
  EXPECT_EQ(read(older_), std::string(RotatingLog::kMaxFile, 'b'));
}

TEST_F(RotatingLogTest, DropsAnOversizedOlderGeneration) {
  RotatingLog log(path_, kNotice);
  fill(older_, RotatingLog::kMaxFile + 1, 'o');
  ASSERT_TRUE(log.write("line\n").has_value());
  EXPECT_FALSE(fs::exists(older_));
  EXPECT_EQ(read(path_), "line\n");
}

TEST_F(RotatingLogTest, TruncatesWhenTheMoveFails) {
  RotatingLog log(path_, kNotice);
  fill(path_, RotatingLog::kMaxFile, 'a');
  fs::create_directory(older_);  // a folder in the way: neither removable nor a rename target
  std::ofstream(older_ / "keep") << "x";
  ASSERT_TRUE(log.write("after").has_value());
  EXPECT_EQ(read(path_), "after");
}

TEST_F(RotatingLogTest, ReportsOpenFailure) {
  RotatingLog log(dir_ / "missing" / "x.log", kNotice);
  auto result = log.write("line\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("open"), std::string::npos);
}

}  // namespace
}  // namespace scanlume::log
