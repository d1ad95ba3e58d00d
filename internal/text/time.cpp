#include "internal/text/time.h"

namespace scanlume::text {

std::string formatRfc3339(TimePoint, std::chrono::seconds) {
  return {};
}
std::string formatRfc3339Nano(TimePoint, std::chrono::seconds) {
  return {};
}
Result<TimePoint> parseRfc3339(std::string_view) {
  return fail("not implemented");
}
std::chrono::seconds localUtcOffset(TimePoint) {
  return {};
}

}  // namespace scanlume::text
