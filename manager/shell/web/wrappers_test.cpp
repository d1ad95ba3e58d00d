/*
 * Checks durationText() at zero, below a second and at the minute and hour steps.
 */
#include "manager/shell/web/wrappers.h"

#include <gtest/gtest.h>

namespace scanlume::manager {
namespace {

TEST(Wrappers, DurationsAreWrittenInTheShortForm) {
  using std::chrono::milliseconds;
  // 60000 and 3600000 ms show that zero seconds and minutes after a larger unit are kept.
  const std::pair<milliseconds, std::string_view> cases[] = {
      {milliseconds(0), "0s"},          {milliseconds(12), "12ms"},
      {milliseconds(1204), "1.204s"},   {milliseconds(3500), "3.5s"},
      {milliseconds(60000), "1m0s"},    {milliseconds(123500), "2m3.5s"},
      {milliseconds(3600000), "1h0m0s"}};
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(durationText(elapsed), text);
}

}  // namespace
}  // namespace scanlume::manager
