/*
 * Decides whether a schedule allows playing at a given instant. The JSON settings are first read
 * into a Schedule, which clamps and defaults them. Permanent and one-off schedules are answered
 * directly; for recurring ones scheduleActive walks back from today's local date, asks occursOn
 * whether each date counts, and lets windowActive test the instant against that date's window.
 * Dates are reckoned in local time, windows in UTC.
 */
#include "cmd/connector/runtime/schedule.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "cmd/connector/runtime/setting_values.h"
#include "internal/text/text.h"

namespace scanlume::runtime {
namespace {

namespace chr = std::chrono;

constexpr std::int64_t kDay = 86400;
// Times and lengths beyond some 30,000 years are clamped, so that no sum below overflows.
constexpr std::int64_t kSecondsLimit = 1'000'000'000'000;

// Rounds down where plain division rounds toward zero: floorDiv(-1, 86400) is -1, so a moment just
// before the epoch belongs to the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The values of one schedule, read once.
struct Schedule {
  std::string mode;
  std::int64_t startAt = 0;
  std::int64_t endAt = 0;
  std::int64_t durationSec = 0;
  std::int64_t expiresAt = 0;
  std::int64_t repeatEvery = 0;
  std::int64_t repeatFor = 0;
  // Counts days, weeks or months, depending on the mode; at least 1, as it is used as a divisor.
  std::int64_t interval = 1;
  std::int64_t monthDay = 0;
  std::int64_t offsetSec = 0;
  // Points into the JSON object passed in, so a Schedule must not outlive it.
  const json::Value* weekdays = nullptr;

  explicit Schedule(const json::Object& s) {
    auto seconds = [&](const char* key) {
      return std::clamp(intSetting(s.find(key)), -kSecondsLimit, kSecondsLimit);
    };
    startAt = seconds("start_at");
    endAt = seconds("end_at");
    durationSec = seconds("duration_sec");
    expiresAt = seconds("expires_at");
    repeatEvery = seconds("repeat_every_sec");
    repeatFor = seconds("repeat_for_sec");
    interval = std::max<std::int64_t>(intSetting(s.find("interval")), 1);
    monthDay = intSetting(s.find("month_day"));
    if (const json::Value* offset = s.find("timezone_offset_min"); offset && !offset->isNull()) {
      offsetSec = std::clamp<std::int64_t>(intSetting(offset), -840, 840) * 60;
    }
    weekdays = s.find("weekdays");
    mode = text::toLower(text::trim(stringSetting(s.find("mode"))));
    if (mode.empty()) mode = (startAt > 0 || endAt > 0) ? "once" : "permanent";
  }

  // The expiry second itself is already too late; zero or less means no expiry.
  bool expired(std::int64_t now) const { return expiresAt >= 1 && now >= expiresAt; }

  // An explicit length wins over the end time, and an hour is the last resort.
  std::int64_t duration() const {
    if (durationSec >= 1) return durationSec;
    if (startAt > 0 && endAt > startAt) return endAt - startAt;
    return 3600;
  }

  // The play window of an occurrence that starts at `start`.
  bool windowActive(std::int64_t start, std::int64_t now) const {
    if (start < 1 || now < start) return false;
    std::int64_t windowStart = start;
    if (repeatEvery > 0 && repeatFor > 0) {
      // Start of the latest repeat. Repeating every 600 s for 1800 s, 1230 s in gives 1200; at
      // 1800 s the series is over.
      windowStart = start + repeatEvery * ((now - start) / repeatEvery);
      if (windowStart >= start + repeatFor) return false;
    }
    std::int64_t end = windowStart + duration();
    if (expiresAt >= 1 && expiresAt < end) end = expiresAt;
    return windowStart <= now && now < end;
  }

  std::set<int> weekdaySet(int startWeekday) const {
    std::set<int> days;
    for (const std::string& entry : stringList(weekdays)) {
      auto day = decimalInteger(text::trim(entry));
      if (day && *day >= 0 && *day <= 6) days.insert(static_cast<int>(*day));
    }
    // No usable entry means the start's own weekday, so a weekly schedule always has a day.
    if (days.empty()) days.insert(startWeekday);
    return days;
  }
};

// Monday = 0 … Sunday = 6.
int mondayWeekday(chr::sys_days day) {
  return static_cast<int>(chr::weekday(day).iso_encoding()) - 1;
}

std::int64_t dayNumber(chr::sys_days day) {
  return day.time_since_epoch().count();
}

// Whether the calendar date `day` (in the schedule's zone) is one of the schedule's occurrences.
bool occursOn(const Schedule& s, chr::sys_days day, chr::sys_days startDay) {
  if (s.mode == "daily") {
    std::int64_t k = dayNumber(day) - dayNumber(startDay);
    return k >= 0 && k % s.interval == 0;
  }
  if (s.mode == "weekly") {
    if (!s.weekdaySet(mondayWeekday(startDay)).contains(mondayWeekday(day))) return false;
    std::int64_t mondayOfDay = dayNumber(day) - mondayWeekday(day);
    std::int64_t mondayOfStart = dayNumber(startDay) - mondayWeekday(startDay);
    // Both sides are Mondays, so the division is exact and weeks change on Monday, not on the
    // start's weekday.
    std::int64_t w = (mondayOfDay - mondayOfStart) / 7;
    return w >= 0 && w % s.interval == 0;
  }
  if (s.mode == "monthly") {
    chr::year_month_day c(day);
    chr::year_month_day start(startDay);
    std::int64_t m = (static_cast<int>(c.year()) - static_cast<int>(start.year())) * 12LL +
                     static_cast<unsigned>(c.month()) - static_cast<unsigned>(start.month());
    if (m < 0 || m % s.interval != 0) return false;
    // A month without this day has no occurrence; it is not moved to the month's last day.
    std::int64_t wanted = s.monthDay >= 1 ? s.monthDay : static_cast<unsigned>(start.day());
    return static_cast<unsigned>(c.day()) == wanted;
  }
  return false;
}

}  // namespace

bool scheduleActive(const json::Object* schedule, std::int64_t now) {
  if (schedule == nullptr) return true;
  const Schedule s(*schedule);
  if (s.expired(now)) return false;
  if (s.mode == "permanent") return true;
  if (s.startAt <= 0) return false;
  if (s.mode == "once") return s.windowActive(s.startAt, now);
  if (s.mode != "daily" && s.mode != "weekly" && s.mode != "monthly") return false;
  if (now < s.startAt) return false;

  // Calendar arithmetic on local times: the zone is a fixed offset.
  const std::int64_t localStart = s.startAt + s.offsetSec;
  const std::int64_t localNow = now + s.offsetSec;
  // Local seconds since midnight: 06:00 UTC at +180 minutes gives 32400, which is 09:00.
  const std::int64_t clockTime = localStart - floorDiv(localStart, kDay) * kDay;
  const chr::sys_days startDay{chr::days(floorDiv(localStart, kDay))};
  const chr::sys_days today{chr::days(floorDiv(localNow, kDay))};

  // An earlier day's window may still be open. Two hours gives 0 + 2 days back; the cap of 370
  // bounds the loop.
  const std::int64_t lookBack =
      std::clamp<std::int64_t>(std::max(s.duration(), s.repeatFor) / kDay + 2, 2, 370);
  for (std::int64_t i = 0; i <= lookBack; ++i) {
    const chr::sys_days day = today - chr::days(i);
    const std::int64_t occurrence = dayNumber(day) * kDay + clockTime - s.offsetSec;
    // Skips dates before the first occurrence; on the start day the value equals startAt exactly.
    if (occurrence < s.startAt) continue;
    if (occursOn(s, day, startDay) && s.windowActive(occurrence, now)) return true;
  }
  return false;
}

}  // namespace scanlume::runtime
