#pragma once

// Serving a file or other seekable content: Last-Modified and If-Modified-Since (304), a single
// byte range (206, or 416 when it cannot be satisfied), HEAD, and the body streamed in pieces,
// never held whole.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "internal/errors/error.h"
#include "internal/httpserver/http.h"

namespace scanlume::httpserver {

struct Content {
  std::uint64_t size = 0;
  // Sent as Last-Modified and compared with If-Modified-Since (whole seconds); none: neither.
  std::optional<std::chrono::system_clock::time_point> modified;
  // Reads up to into.size() bytes at offset; 0 only at the end.
  std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> into)> readAt;
};

// Content-Type and other headers are the caller's, set on w before the call. A request with
// several ranges gets the whole content (200).
void serveContent(const Request& request, ResponseWriter& w, const Content& content);

// An open regular file served with serveContent; fails (nothing written) when the file cannot
// be opened or is no regular file.
Result<void> serveFile(const Request& request, ResponseWriter& w,
                       const std::filesystem::path& path);

// A regular file already open (its attributes in `info`), served with serveContent; the
// caller keeps and closes the descriptor.
void serveOpenFile(const Request& request, ResponseWriter& w, int fd, const struct stat& info);

// "Mon, 02 Jan 2006 15:04:05 GMT"; none when the text is no such date.
std::string httpTime(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parseHttpTime(std::string_view text);

}  // namespace scanlume::httpserver
