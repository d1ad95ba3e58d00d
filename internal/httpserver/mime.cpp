/*
 * Looks content types up in one constant table that serves both directions: a binary search from
 * extension to type, and a linear scan from type back to extension. Both lower-case their argument
 * first, since the table holds lower-case text. Cutting the extension out of a path does not use
 * the table and keeps the letter case.
 */
#include "internal/httpserver/mime.h"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/text/ascii.h"

namespace scanlume::httpserver {

namespace {

// Sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTypes{{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4v", "video/x-m4v"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
}};

}  // namespace

std::string contentTypeByExtension(std::string_view extension) {
  const std::string key = text::toLowerAscii(extension);
  // The search works only while kTypes stays in ascending byte order, so a new row must go in its
  // sorted place.
  auto found =
      std::ranges::lower_bound(kTypes, key, {}, [](const auto& entry) { return entry.first; });
  // lower_bound gives the first entry not less than key: ".exe" lands on ".gif", and the
  // comparison rejects it.
  if (found == kTypes.end() || found->first != key) return {};
  return std::string(found->second);
}

std::string_view extensionByContentType(std::string_view type) {
  const std::string key = text::toLowerAscii(type);
  for (const auto& [extension, full] : kTypes) {
    // An argument that carries parameters of its own matches nothing.
    if (full.substr(0, full.find(';')) == key) return extension;
  }
  return {};
}

std::string_view fileExtension(std::string_view name) {
  const auto slash = name.find_last_of('/');
  const auto dot = name.rfind('.');
  // In "web.d/README" the dot (3) stands before the slash (5), so it belongs to the directory.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

}  // namespace scanlume::httpserver
