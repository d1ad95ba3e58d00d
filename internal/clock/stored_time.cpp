#include "internal/clock/stored_time.h"

namespace scanlume::clock {
namespace {

// The first `excess` of `order`, the names in the order they go, leaving out the one just made.
std::vector<std::string> firstToGo(std::vector<std::string> order, std::string_view justMade,
                                   std::size_t excess) {
  std::erase(order, justMade);
  if (order.size() > excess) order.resize(excess);
  return order;
}

}  // namespace

std::vector<std::string> namesToDrop(std::vector<MadeAt> made, std::string_view justMade,
                                     std::int64_t now, std::size_t keep) {
  if (made.size() <= keep) return {};
  std::ranges::stable_sort(made, {}, [now](const MadeAt& m) { return oldestFirst(m.at, now); });
  std::vector<std::string> order;
  for (MadeAt& m : made) order.push_back(std::move(m.name));
  return firstToGo(std::move(order), justMade, made.size() - keep);
}

std::vector<std::string> namesToDrop(std::vector<std::string> names, std::string_view justMade,
                                     std::size_t keep) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() <= keep) return {};
  const std::size_t excess = names.size() - keep;
  // Order of removal: the names after the one just made, then those before it, each lowest first.
  const auto after = std::upper_bound(names.begin(), names.end(), justMade);
  std::vector<std::string> order(after, names.end());
  order.insert(order.end(), names.begin(), after);
  return firstToGo(std::move(order), justMade, excess);
}

}  // namespace scanlume::clock
