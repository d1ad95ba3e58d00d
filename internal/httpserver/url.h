#pragma once

// The small pieces of URL handling the server needs: splitting a request target, percent
// decoding and encoding of paths, query lookup and the router's path cleaning.

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::httpserver {

struct TargetParts {
  std::string path;      // decoded
  std::string rawQuery;  // as sent
};

// Origin form ("/a/b?q") or absolute form ("http://host/a/b?q"); fails on a bad escape or a
// target that is neither.
Result<TargetParts> splitTarget(std::string_view target);

Result<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Escapes a decoded path for a Location header; "/" and the sub-delimiters stay as they are.
std::string escapePath(std::string_view path);

// The first value of key in a raw query, decoded; none when absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

// The canonical path: "." and ".." elements resolved, repeated "/" joined, a leading "/"
// added; a trailing "/" is kept.
std::string cleanPath(std::string_view path);

}  // namespace scanlume::httpserver
