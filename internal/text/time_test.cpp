/*
 * Checks RFC 3339 formatting and parsing against fixed Unix times. The formatting cases are also
 * parsed back, so the two directions must agree; separate tables cover offsets, fractions and
 * refused texts. The local-time functions, whose results depend on the machine's zone, are not
 * called.
 */
#include "internal/text/time.h"

#include <gtest/gtest.h>

namespace scanlume::text {
namespace {

using namespace std::chrono;

// Builds the time from seconds and nanoseconds; a negative nanos gives a time just before the
// second.
TimePoint at(long long unixSeconds, long long nanos = 0) {
  return TimePoint(duration_cast<TimePoint::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

TEST(Rfc3339, FormatsLikeGo) {
  struct Case {
    TimePoint time;
    seconds offset;
    std::string_view plain;
    std::string_view nano;
  };
  const Case cases[] = {
      {at(0), 0s, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(1700000000, 123456789), 0s, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123456789Z"},
      {at(1700000000, 500000000), 0s, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.5Z"},
      {at(1700000000, 1000), 3h, "2023-11-15T01:13:20+03:00", "2023-11-15T01:13:20.000001+03:00"},
      {at(1700000000), -(5h + 30min), "2023-11-14T16:43:20-05:30", "2023-11-14T16:43:20-05:30"},
      {at(0, -1), 0s, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {at(951782400), 0s, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339(c.time, c.offset), c.plain);
    EXPECT_EQ(formatRfc3339Nano(c.time, c.offset), c.nano);
    // Only the nano form can be parsed back to the same time, as the plain one has lost the
    // fraction.
    auto parsed = parseRfc3339(c.nano);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.time) << c.nano;
  }
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  const std::pair<std::string_view, TimePoint> cases[] = {
      {"2023-11-15T01:13:20+03:00", at(1700000000)},
      {"2023-11-14T22:13:20.1Z", at(1700000000, 100000000)},
      {"2023-11-14T22:13:20.1234567891234Z", at(1700000000, 123456789)},  // extra digits dropped
      {"2023-11-14T22:13:20-00:00", at(1700000000)},
  };
  // A failed parse falls back to the epoch, which no case expects, so it shows up as a mismatch.
  for (auto [text, time] : cases) EXPECT_EQ(parseRfc3339(text).value_or(TimePoint{}), time) << text;
}

TEST(Rfc3339, RefusesMalformedText) {
  // Each text breaks one rule, such as a missing zone, a point without digits, an impossible date,
  // lower-case letters or a full-width digit.
  for (std::string_view text :
       {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
        "2023-02-30T00:00:00Z", "2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:60:00Z", "2023-11-14T22:13:60Z", "2023-11-14T22:13:20+0300",
        "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20Zjunk", "2023-11-14t22:13:20z",
        "２023-11-14T22:13:20Z"}) {
    EXPECT_FALSE(parseRfc3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace scanlume::text
