/*
 * Builds the names of time-stamped copies, reads them back and picks the copies to remove.
 * copyName writes the stamps, and makeCopy offers such names to its callback in turn until one is
 * made. copiesToDrop goes the other way: madeOf turns each name into seconds and a number, the
 * copies are sorted by these, and namesToDrop chooses from that order. Reading relies on the fixed
 * widths that writing produces, so a change of layout must touch both.
 */
#include "internal/clock/copy_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/clock/stored_time.h"
#include "internal/clock/unix_time.h"
#include "internal/text/time.h"

namespace scanlume::clock {
namespace {

constexpr std::size_t kLocalStamp = 15;  // YYYYMMDD_HHMMSS
constexpr std::size_t kUtcStamp = 16;    // YYYYMMDDTHHMMSSZ

std::string utcStamp(SystemTime time) {
  const std::time_t unix = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&unix, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Accepts the text only if all of it is one unsigned decimal number: empty text, a sign, an
// overflow or trailing characters as in "12a" give nullopt.
std::optional<unsigned> digits(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> utcSeconds(std::string_view stamp) {
  // The size is tested first, which keeps the indexing here and the fixed offsets below in range.
  if (stamp.size() != kUtcStamp || stamp[8] != 'T' || stamp[15] != 'Z') return std::nullopt;
  const auto part = [&](std::size_t at, std::size_t size) {
    return digits(stamp.substr(at, size));
  };
  const auto year = part(0, 4), month = part(4, 2), day = part(6, 2);
  const auto hour = part(9, 2), minute = part(11, 2), second = part(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(*month), std::chrono::day(*day)};
  // ok() refuses dates such as 30 February. Second 60 is let through for a leap second and counts
  // as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // For 20261025T003000Z this is the day's start in seconds plus 0 * 3600 + 30 * 60 + 0 = 1800.
  return std::chrono::sys_days(date).time_since_epoch() / std::chrono::seconds(1) + *hour * 3600 +
         *minute * 60 + *second;
}

// When a copy was made (Unix seconds) and its number within that second.
struct Made {
  std::int64_t at = 0;
  unsigned number = 1;
};

Made madeOf(std::string_view stamp) {
  // An older release's name: the local time alone.
  if (stamp.size() <= kLocalStamp + 1) return {text::localFileStampSeconds(stamp), 1};
  // Skips the local stamp and its dot: "20261025_023000.20261025T003000Z.2" leaves
  // "20261025T003000Z.2", which is split at the dot into time and number 2.
  std::string_view utc = stamp.substr(kLocalStamp + 1);
  unsigned number = 1;
  if (const std::size_t dot = utc.find('.'); dot != std::string_view::npos) {
    number = digits(utc.substr(dot + 1)).value_or(1);
    utc = utc.substr(0, dot);
  }
  const std::optional<std::int64_t> at = utcSeconds(utc);
  // The local stamp decides only when the UTC part does not parse.
  return {at.value_or(text::localFileStampSeconds(stamp.substr(0, kLocalStamp))), number};
}

}  // namespace

std::string copyName(std::string_view prefix, SystemTime madeAt, unsigned number) {
  std::string name = fmt::format("{}{}.{}", prefix, text::localFileStamp(madeAt), utcStamp(madeAt));
  if (number > 1) name += fmt::format(".{}", number);
  return name;
}

Result<std::string> makeCopy(std::string_view prefix, SystemTime madeAt,
                             const std::function<Result<bool>(const std::string&)>& create) {
  for (unsigned number = 1; number <= kMostCopiesPerSecond; ++number) {
    std::string name = copyName(prefix, madeAt, number);
    auto made = create(name);
    // An error ends the search at once; only an answer of false moves on to the next number.
    if (!made) return fail(made.error());
    if (*made) return name;
  }
  return fail(fmt::format("no free name for a copy {}", copyName(prefix, madeAt)));
}

std::vector<std::string> copiesToDrop(std::vector<std::string> names, std::string_view prefix,
                                      std::string_view justMade, SystemTime now, std::size_t keep) {
  // In the order they were made where their times are equal: by their numbers, then names.
  std::vector<std::pair<Made, std::string>> copies;
  for (std::string& name : names) {
    // Each name must be at least as long as the prefix, or substr throws. The string is moved
    // inside emplace_back, after madeOf has read it.
    copies.emplace_back(madeOf(std::string_view(name).substr(prefix.size())), std::move(name));
  }
  // Numbers compare as integers, so copy 10 follows copy 2, which sorting by name would reverse.
  std::ranges::sort(copies, {}, [](const auto& copy) {
    return std::tie(copy.first.at, copy.first.number, copy.second);
  });
  std::vector<MadeAt> made;
  // MadeAt has no field for the number: from here on only the position in the list carries it.
  for (auto& [when, name] : copies) made.push_back({std::move(name), when.at});
  return namesToDrop(std::move(made), justMade, unixSeconds(now), keep);
}

}  // namespace scanlume::clock
