/*
 * Picks the names to drop by sorting oldest first, setting justMade aside and cutting the rest to
 * the excess.
 */
#include "internal/clock/stored_time.h"

namespace scanlume::clock {

std::vector<std::string> namesToDrop(std::vector<MadeAt> made, std::string_view justMade,
                                     std::int64_t now, std::size_t keep) {
  if (made.size() <= keep) return {};
  const std::size_t excess = made.size() - keep;
  // Stable, so entries with equal keys keep the caller's order.
  std::ranges::stable_sort(made, {}, [now](const MadeAt& m) { return oldestFirst(m.at, now); });
  std::vector<std::string> order;
  for (MadeAt& m : made) {
    if (m.name != justMade) order.push_back(std::move(m.name));
  }
  if (order.size() > excess) order.resize(excess);
  return order;
}

}  // namespace scanlume::clock
