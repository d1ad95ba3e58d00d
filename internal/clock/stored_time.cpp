#include "internal/clock/stored_time.h"

namespace scanlume::clock {

std::vector<std::string> namesToDrop(std::vector<std::string> names, std::string_view justMade,
                                     std::size_t keep) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() <= keep) return {};
  std::size_t excess = names.size() - keep;
  // Order of removal: the names after the one just made, then those before it, each lowest first.
  const auto after = std::upper_bound(names.begin(), names.end(), justMade);
  std::vector<std::string> order(after, names.end());
  for (auto it = names.begin(); it != after; ++it) {
    if (*it != justMade) order.push_back(*it);
  }
  if (order.size() > excess) order.resize(excess);
  return order;
}

}  // namespace scanlume::clock
