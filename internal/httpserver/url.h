#pragma once

// The server's own reading of request targets: splitting a target into its decoded path and
// raw query, and the router's path cleaning. Escapes and queries are internal/url's.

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

// The canonical path: "." and ".." elements resolved, repeated "/" joined, a leading "/"
// added; a trailing "/" is kept.
std::string cleanPath(std::string_view path);

}  // namespace scanlume::httpserver
