/*
 * Turns a device's raw package list into the package ids a request should name. The list is first
 * indexed by name, then compared either with the fixed table or with a wanted on/off state per id,
 * and the chosen ids go into a request body. Nothing here contacts a device: the functions work
 * only on their arguments and drop unusable elements without an error.
 */
#include "manager/tooling/apps/recommended_apps.h"

#include <algorithm>

#include "internal/json/json.h"
#include "internal/text/text.h"

namespace scanlume::manager {

std::vector<std::string> uniquePackages(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (const std::string_view trimmed = text::trim(id); !trimmed.empty())
      out.emplace_back(trimmed);
  }
  // The unique step drops only neighbouring repeats, so the sort has to come first: b, a, b
  // becomes a, b, b and then a, b.
  std::ranges::sort(out);
  const auto repeats = std::ranges::unique(out);
  out.erase(repeats.begin(), repeats.end());
  return out;
}

PackagesByName packagesByName(const json::Value& packages) {
  PackagesByName byName;
  if (!packages.isArray()) return byName;
  for (const json::Value& package : packages.asArray()) {
    if (!package.isObject()) continue;
    std::string name(text::trim(json::defaultText(package.find("name"))));
    if (name.empty() || name == "<nil>") continue;
    byName.insert_or_assign(std::move(name), package);
  }
  return byName;
}

bool packageEnabled(const json::Value& package) {
  const json::Value* enabled = package.find("enabled");
  return enabled != nullptr && enabled->isBool() && enabled->asBool();
}

std::vector<std::string> packagesToDisable(const PackagesByName& byName) {
  std::vector<std::string> chosen;
  for (std::string_view id : kRecommendedPackages) {
    // The map's std::less<> lets find take the string_view without building a string for it.
    const auto found = byName.find(id);
    if (found != byName.end() && packageEnabled(found->second)) chosen.emplace_back(id);
  }
  return chosen;
}

std::vector<std::string> differingPackages(const PackagesByName& byName,
                                           const std::map<std::string, bool>& wanted) {
  std::vector<std::string> differing;  // the map's order is ascending already
  for (const auto& [id, enabled] : wanted) {
    const auto found = byName.find(id);
    // A state that is missing or not a boolean reads as off, so such a package differs only when
    // true is wanted.
    if (found != byName.end() && packageEnabled(found->second) != enabled) {
      differing.push_back(id);
    }
  }
  return differing;
}

std::optional<json::Value> applyPackagesBody(std::string_view serial, std::string_view action,
                                             const std::vector<std::string>& ids) {
  const std::vector<std::string> unique = uniquePackages(ids);
  if (unique.empty()) return std::nullopt;
  json::Array packages(unique.begin(), unique.end());
  return json::Object{{"serial", serial}, {"action", action}, {"packages", std::move(packages)}};
}

}  // namespace scanlume::manager
