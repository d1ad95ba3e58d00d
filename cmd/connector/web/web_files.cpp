/*
 * Finds an embedded page file by comparing its whole path, after hasOnlyNamedElements has passed
 * that path.
 */
#include "cmd/connector/web/web_files.h"

#include <ranges>

namespace scanlume::web {

namespace {

bool hasOnlyNamedElements(std::string_view path) {
  for (auto element : std::views::split(path, '/')) {
    const std::string_view name(element.begin(), element.end());
    // A leading, trailing or doubled slash yields an empty element, so "/web/a.js" is refused.
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> webFile(std::string_view path) {
  if (!hasOnlyNamedElements(path)) return std::nullopt;
  for (const WebFile& file : embeddedWebFiles()) {
    if (file.path == path) return file.content;
  }
  return std::nullopt;
}

}  // namespace scanlume::web
