/*
 * Converts time points to and from RFC 3339 text, and to and from a compact local stamp for file
 * names. Both RFC 3339 formatters share one function that shifts the time by the offset and splits
 * it into date and clock. Parsing reads fixed columns first, then the optional fraction and the
 * zone, and subtracts the offset to get back to UTC. The stamp functions rely on the C library's
 * local time zone instead.
 */
#include "internal/text/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ranges>

namespace scanlume::text {

namespace {

using namespace std::chrono;

std::string format(TimePoint time, seconds utcOffset, bool withFraction) {
  auto local = time_point_cast<nanoseconds>(time) + utcOffset;
  // floor, not a cast toward zero, so a time before 1970 falls on the right day: one nanosecond
  // before the epoch is 23:59:59.999999999 on 1969-12-31.
  auto day = floor<days>(local);
  year_month_day date(day);
  hh_mm_ss clock(local - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(date.year()),
                                unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  if (withFraction && clock.subseconds().count() != 0) {
    // Padding to nine digits keeps the leading zeros: 1000 ns is "000001000", cut to "000001". The
    // fraction isn't zero here, so a digit always remains.
    std::string fraction = fmt::format("{:09d}", clock.subseconds().count());
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.' + fraction;
  }
  if (utcOffset == seconds::zero()) {
    out += 'Z';
  } else {
    // The sign is written apart from the size, since dividing a negative count would give negative
    // minutes as well: -19800 s is 330 minutes, written "-05:30".
    auto minutes =
        duration_cast<std::chrono::minutes>(utcOffset < seconds::zero() ? -utcOffset : utcOffset);
    out += fmt::format("{}{:02d}:{:02d}", utcOffset < seconds::zero() ? '-' : '+',
                       minutes.count() / 60, minutes.count() % 60);
  }
  return out;
}

// Reads exactly `width` decimal digits at `at`; -1 when they are not there.
int digits(std::string_view text, size_t at, size_t width) {
  // No digits can give a negative value, so -1 is free to mean failure, also when the text is too
  // short.
  if (at + width > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool expect(std::string_view text, size_t at, char c) {
  return at < text.size() && text[at] == c;
}

}  // namespace

std::string formatRfc3339(TimePoint time, seconds utcOffset) {
  return format(time, utcOffset, false);
}

std::string formatRfc3339Nano(TimePoint time, seconds utcOffset) {
  return format(time, utcOffset, true);
}

Result<TimePoint> parseRfc3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("parsing time \"{}\": {}", text, why));
  };
  int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !expect(text, 4, '-') || !expect(text, 7, '-') || !expect(text, 10, 'T') ||
      !expect(text, 13, ':') || !expect(text, 16, ':')) {
    return bad("not in RFC 3339 form");
  }
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))};
  // Refuses dates that don't exist, such as 30 February or month 13.
  if (!date.ok()) return bad("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");

  // The first position after the seconds.
  size_t at = 19;
  nanoseconds fraction{0};
  if (expect(text, at, '.')) {
    size_t start = ++at;
    long long value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      // Digits past the ninth are checked but dropped, which also keeps value from overflowing.
      if (at - start < 9) value = value * 10 + (text[at] - '0');
    }
    if (at == start) return bad("missing fraction digits");
    // Scales to nanoseconds: ".1" reads as 1 and is multiplied by ten eight times, giving
    // 100000000.
    for (size_t used = at - start; used < 9; ++used) value *= 10;
    fraction = nanoseconds(value);
  }

  seconds offset{0};
  if (expect(text, at, 'Z')) {
    ++at;
  } else if (expect(text, at, '+') || expect(text, at, '-')) {
    int offsetHours = digits(text, at + 1, 2), offsetMinutes = digits(text, at + 4, 2);
    if (offsetHours < 0 || offsetMinutes < 0 || !expect(text, at + 3, ':') || offsetHours > 23 ||
        offsetMinutes > 59) {
      return bad("bad time zone offset");
    }
    offset = hours(offsetHours) + minutes(offsetMinutes);
    // The sign is read before at moves past the six characters of the offset.
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return bad("missing time zone");
  }
  if (at != text.size()) return bad("extra text after the time");

  // The text gives local time, so the offset is taken away: 01:13:20+03:00 is 22:13:20 UTC on the
  // day before.
  auto local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
  return TimePoint(duration_cast<TimePoint::duration>((local - offset).time_since_epoch()));
}

seconds localUtcOffset(TimePoint time) {
  std::time_t unix = system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&unix, &local);
  return seconds(local.tm_gmtoff);
}

std::string localFileStamp(TimePoint time) {
  std::time_t unix = system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&unix, &local);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::int64_t localFileStampSeconds(std::string_view stamp) {
  // sscanf alone would accept spaces and signs within a field, so each position is checked first.
  const auto digitOrSeparator = [&](std::size_t i) {
    return i == 8 ? stamp[i] == '_' : stamp[i] >= '0' && stamp[i] <= '9';
  };
  if (stamp.size() != 15 ||
      !std::ranges::all_of(std::views::iota(std::size_t{0}, stamp.size()), digitOrSeparator)) {
    return 0;
  }
  // sscanf needs a terminating NUL, which a string_view doesn't promise.
  const std::string digits(stamp);
  std::tm local{};
  if (std::sscanf(digits.c_str(), "%4d%2d%2d_%2d%2d%2d", &local.tm_year, &local.tm_mon,
                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec) != 6) {
    return 0;
  }
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  // Lets mktime work out whether daylight saving time applies.
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  // mktime gives -1 on failure.
  return at == -1 ? 0 : at;
}

}  // namespace scanlume::text
