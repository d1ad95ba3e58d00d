/*
 * Checks scheduleActive at chosen instants, mostly on both sides of a boundary where the answer
 * flips. Schedules are written as JSON text, so defaults, clamping and loose spelling are
 * exercised along with the calendar arithmetic. One table holds the ordinary cases, and a separate
 * test feeds extreme numbers.
 */
#include "cmd/connector/runtime/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace scanlume::runtime {
namespace {

using namespace std::chrono;

// Unix seconds of a local date and time in a zone `offsetMin` minutes east of UTC.
std::int64_t at(int y, unsigned m, unsigned d, int hh, int mm = 0, int ss = 0, int offsetMin = 0) {
  // Builds the wall-clock time as if it were UTC, then takes the offset away: 09:00 with 180
  // minutes becomes 06:00 UTC.
  sys_seconds local = sys_days(year{y} / month{m} / day{d}) + hours(hh) + minutes(mm) + seconds(ss);
  return (local - minutes(offsetMin)).time_since_epoch().count();
}

// Returns a copy, because the parsed value it comes from is gone when the function ends.
json::Object scheduleObject(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value->asObject();
}

TEST(ScheduleTest, AbsentScheduleIsAlwaysActive) {
  EXPECT_TRUE(scheduleActive(nullptr, at(2024, 3, 10, 12)));
}

TEST(ScheduleTest, ActiveAtFixedInstants) {
  const std::int64_t start = at(2024, 3, 10, 9, 0, 0, 180);  // Sunday 09:00 in UTC+3
  const std::int64_t repeatStart = at(2024, 3, 10, 12);
  // One moment and the answer expected for it.
  struct Instant {
    std::int64_t now;
    bool active;
  };
  struct Case {
    const char* name;
    std::string schedule;
    std::vector<Instant> instants;
  };
  auto s = [](std::int64_t v) { return std::to_string(v); };
  // Windows include their first second and exclude their last: a 120 s window is open at 119 and
  // closed at 120. Every second day from 10 March, the 11th is one day on and refused, the 12th is
  // two and accepted. At 00:30 on 12 March the 23:00 window in force began on the 11th, so it is
  // found one day back. In the repeating case 1260 s falls just after the window of 1200 to 1260,
  // and 1830 s would be inside a fourth repeat, but the series ends at 1800.
  const Case cases[] = {
      {"no mode and no times is permanent", "{}", {{at(1999, 1, 1, 0), true}}},
      {"only an end is once without a start",
       R"({"end_at":)" + s(at(2030, 1, 1, 0)) + "}",
       {{at(2024, 3, 10, 12), false}}},
      {"unknown mode",
       R"({"mode":"hourly","start_at":)" + s(start) + "}",
       {{start, false}, {start + 60, false}}},
      {"once uses the end as its length",
       R"({"start_at":)" + s(start) + R"(,"end_at":)" + s(start + 120) + "}",
       {{start - 1, false}, {start, true}, {start + 119, true}, {start + 120, false}}},
      {"once defaults to an hour",
       R"({"mode":" ONCE ","start_at":)" + s(start) + "}",
       {{start + 3599, true}, {start + 3600, false}}},
      {"daily at 09:00 in UTC+3",
       R"({"mode":"DaiLy","start_at":)" + s(start) +
           R"(,"duration_sec":3600,"timezone_offset_min":180})",
       {{at(2024, 3, 10, 8, 59, 59, 180), false},
        {at(2024, 3, 9, 9, 30, 0, 180), false},
        {at(2024, 3, 10, 9, 0, 0, 180), true},
        {at(2024, 3, 15, 9, 59, 59, 180), true},
        {at(2024, 3, 15, 10, 0, 0, 180), false},
        {at(2024, 3, 15, 9, 30, 0, 0), false}}},
      {"daily every second day",
       R"({"mode":"daily","interval":2,"start_at":)" + s(start) + R"(,"timezone_offset_min":180})",
       {{at(2024, 3, 11, 9, 30, 0, 180), false}, {at(2024, 3, 12, 9, 30, 0, 180), true}}},
      {"daily across midnight found by the look-back",
       R"({"mode":"daily","duration_sec":7200,"start_at":)" + s(at(2024, 3, 10, 23)) + "}",
       {{at(2024, 3, 12, 0, 30), true},
        {at(2024, 3, 12, 0, 59, 59), true},
        {at(2024, 3, 12, 1, 0), false},
        {at(2024, 3, 12, 22, 59), false}}},
      {"daily ended early by the expiry",
       R"({"mode":"daily","duration_sec":3600,"start_at":)" + s(at(2024, 3, 10, 9)) +
           R"(,"expires_at":)" + s(at(2024, 3, 12, 9, 30)) + "}",
       {{at(2024, 3, 12, 9, 29, 59), true},
        {at(2024, 3, 12, 9, 30), false},
        {at(2024, 3, 13, 9, 10), false}}},
      {"permanent with a past expiry",
       R"({"mode":"permanent","expires_at":)" + s(start) + "}",
       {{start - 1, true}, {start, false}}},
      {"weekly on Mondays and Wednesdays",
       R"({"mode":"weekly","weekdays":["0","2"],"start_at":)" + s(at(2024, 3, 11, 10)) + "}",
       {{at(2024, 3, 12, 10, 30), false},
        {at(2024, 3, 13, 10, 30), true},
        {at(2024, 3, 18, 10, 30), true},
        {at(2024, 3, 17, 10, 30), false}}},
      {"weekly with one text falls back to the start's weekday",
       R"({"mode":"weekly","weekdays":"0,2","start_at":)" + s(at(2024, 3, 12, 10)) + "}",
       {{at(2024, 3, 18, 10, 30), false}, {at(2024, 3, 19, 10, 30), true}}},
      {"weekly ignores 7 and -1",
       R"({"mode":"weekly","weekdays":[7,-1,4],"start_at":)" + s(at(2024, 3, 11, 10)) + "}",
       {{at(2024, 3, 15, 10, 30), true},
        {at(2024, 3, 18, 10, 30), false},
        {at(2024, 3, 17, 10, 30), false}}},
      {"weekly every second week from the Monday of the start's week",
       R"({"mode":"weekly","interval":2,"start_at":)" + s(at(2024, 3, 13, 10)) + "}",
       {{at(2024, 3, 13, 10, 30), true},
        {at(2024, 3, 20, 10, 30), false},
        {at(2024, 3, 27, 10, 30), true}}},
      {"monthly on the 31st skips shorter months",
       R"({"mode":"monthly","month_day":31,"start_at":)" + s(at(2024, 1, 31, 10)) + "}",
       {{at(2024, 3, 31, 10, 30), true},
        {at(2024, 4, 30, 10, 30), false},
        {at(2024, 2, 29, 10, 30), false},
        {at(2024, 3, 30, 10, 30), false}}},
      {"monthly defaults to the start's day",
       R"({"mode":"monthly","interval":3,"start_at":)" + s(at(2024, 1, 15, 10)) + "}",
       {{at(2024, 4, 15, 10, 30), true}, {at(2024, 2, 15, 10, 30), false}}},
      {"repeats inside one occurrence",
       R"({"mode":"once","duration_sec":60,"repeat_every_sec":600,"repeat_for_sec":1800,)"
       R"("start_at":)" +
           s(repeatStart) + "}",
       {{repeatStart, true},
        {repeatStart + 59, true},
        {repeatStart + 60, false},
        {repeatStart + 600, true},
        {repeatStart + 1230, true},
        {repeatStart + 1260, false},
        {repeatStart + 1800, false},
        {repeatStart + 1830, false}}},
      // 09:30 UTC on a Sunday is 23:30 Sunday at UTC+14 but Monday 00:30 at UTC+15.
      {"zone offsets beyond 14 hours are clamped",
       R"({"mode":"weekly","weekdays":[0],"timezone_offset_min":900,"start_at":)" +
           s(at(2024, 3, 10, 9, 30)) + "}",
       {{at(2024, 3, 17, 9, 45), false}, {at(2024, 3, 18, 9, 45), true}}},
  };
  for (const Case& c : cases) {
    // Parsed once per case and kept in a local, since scheduleActive takes a pointer to it.
    const json::Object schedule = scheduleObject(c.schedule);
    for (const Instant& instant : c.instants) {
      // The message names the case and the instant, because a table failure would otherwise show
      // only true against false.
      EXPECT_EQ(scheduleActive(&schedule, instant.now), instant.active)
          << c.name << " at " << instant.now;
    }
  }
}

TEST(ScheduleTest, AbsurdTimesDoNotOverflow) {
  // The start is clamped to the upper limit, still far ahead of the tested instant, so nothing
  // plays. The negative expiry stays below 1 after clamping and counts as no expiry, so it is the
  // start that decides.
  const json::Object late = scheduleObject(
      R"({"mode":"daily","start_at":9223372036854775807,"expires_at":-9223372036854775807})");
  EXPECT_FALSE(scheduleActive(&late, at(2024, 3, 10, 12)));
  // Length, repeat step and repeat span are all clamped to the same limit. On 12 March at 12:00
  // that day's 09:00 occurrence is found at once, no repeat has passed yet, and its window ends
  // far in the future. The look-back would be millions of days without its cap.
  const json::Object endless = scheduleObject(
      R"({"mode":"daily","start_at":)" + std::to_string(at(2024, 3, 10, 9)) +
      R"(,"duration_sec":9223372036854775807,"repeat_every_sec":9223372036854775807,)"
      R"("repeat_for_sec":9223372036854775807})");
  EXPECT_TRUE(scheduleActive(&endless, at(2024, 3, 12, 12)));
}

}  // namespace
}  // namespace scanlume::runtime
