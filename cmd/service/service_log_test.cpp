/*
 * Checks the exact bytes that a stamped line and a cut output block leave on disk.
 */
#include "cmd/service/service_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "cmd/service/test_support.h"
#include "internal/clock/manual_clock.h"
#include "internal/files/files.h"
#include "internal/log/rotating_log.h"

namespace scanlume::service {
namespace {

namespace fs = std::filesystem;

// A POSIX TZ offset has its sign reversed: <+03>-3 lies three hours ahead of UTC, so 00:00:05 UTC
// is logged as 03:00:05.
TEST(ServiceLogTest, LinesCarryTheLocalTimeAndEndInCrLf) {
  ::setenv("TZ", "<+03>-3", 1);
  ::tzset();
  testing::ScratchFolder scratch;
  // 2024-01-01 00:00:05 UTC
  clock::ManualClock clock(clock::SystemTime(std::chrono::seconds(1704067205)));
  const fs::path data = scratch.path() / "made" / "on the way";
  const ServiceLog log(data, clock);
  // 38 bytes: 19 of date and time, a blank, 16 of text, CR LF.
  EXPECT_EQ(serviceLogf(log, "start {}: {}", "/x", "denied").value_or(0), 38u);
  // Moves local time from 03:00:05 to just past midnight, so the date must change too.
  clock.advance(std::chrono::hours(21));
  ASSERT_TRUE(serviceLogf(log, "missing {}", "/y").has_value());
  EXPECT_EQ(files::readFile(data / "connector-service.log").value_or(""),
            "2024-01-01 03:00:05 start /x: denied\r\n"
            "2024-01-02 00:00:05 missing /y\r\n");
}

TEST(ServiceLogTest, AnOversizedOutputBlockKeepsItsEdgesAroundTheNotice) {
  testing::ScratchFolder scratch;
  log::RotatingLog log(scratch.path() / "scanlume-connector.log", kCutNotice);
  const std::string block = std::string(log::RotatingLog::kMaxBlock, 'a') + "z";
  EXPECT_EQ(log.write(block).value_or(0), 524289u);
  const std::string written = files::readFile(log.path()).value_or("");
  // Two edges of 262144 bytes and 94 for the notice with its newlines; write still returned the
  // block's own size.
  ASSERT_EQ(written.size(), 524382u);
  EXPECT_EQ(written.substr(262144, 94),
            "\n...[обрезано службой: слишком большой блок вывода]...\n");
  EXPECT_EQ(written.back(), 'z');
}

}  // namespace
}  // namespace scanlume::service
