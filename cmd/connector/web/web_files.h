#pragma once

// The device page's files, built into the connector at build time (embed.cmake), so the page
// always matches the program that serves it.

#include <optional>
#include <span>
#include <string_view>

namespace scanlume::web {

struct WebFile {
  std::string_view path;  // "web/static/app.js"
  std::string_view content;
};

// The whole set, as the build made it.
std::span<const WebFile> embeddedWebFiles();

// The content of the file at path; none for a path outside the set, and for one with an empty,
// "." or ".." element (the set holds no such path, and none may reach beyond it).
std::optional<std::string_view> webFile(std::string_view path);

}  // namespace scanlume::web
