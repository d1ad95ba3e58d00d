/*
 * Splits a request target into decoded path and raw query, and reduces a path to canonical form by
 * collecting its elements on a stack. The two functions share no state.
 */
#include "internal/httpserver/url.h"

#include <vector>

#include "internal/text/ascii.h"
#include "internal/url/form.h"

namespace scanlume::httpserver {

Result<TargetParts> splitTarget(std::string_view target) {
  if (text::startsWithIgnoreAsciiCase(target, "http://") ||
      text::startsWithIgnoreAsciiCase(target, "https://")) {
    const std::size_t authority = target.find("//") + 2;
    const std::size_t pathStart = target.find_first_of("/?", authority);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    if (target.front() == '?') return fail("invalid request target");
  }
  if (target.empty() || target.front() != '/') return fail("invalid request target");
  // The query is cut off before decoding, so an escaped "?" stays in the path: "/a%3Fb?c" gives
  // "/a?b" and "c".
  const std::size_t question = target.find('?');
  auto path = url::unescape(target.substr(0, question), url::Plus::literal);
  if (!path) return std::unexpected(path.error());
  TargetParts parts{std::move(*path), {}};
  if (question != std::string_view::npos) parts.rawQuery = target.substr(question + 1);
  return parts;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      // A ".." above the root is dropped: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto part : parts) {
    out.push_back('/');
    out.append(part);
  }
  // Returning here keeps "//" from gaining a second slash below.
  if (out.empty()) return "/";
  // A trailing slash names a subtree, so it survives cleaning.
  if (path.size() > 1 && path.back() == '/') out.push_back('/');
  return out;
}

}  // namespace scanlume::httpserver
