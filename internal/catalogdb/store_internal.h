#pragma once

// Small helpers shared by the store's operations.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/text/time.h"

namespace scanlume::catalogdb {

inline constexpr std::string_view kClosedError = "catalog database is closed";

// Times the store writes itself: UTC, RFC 3339, whole seconds, zone Z.
inline std::string timeText(const clock::Clock& clock) {
  return text::formatRfc3339(clock.now());
}

// A stored revision as a base-10 64-bit integer; 0 when it is missing or not a number.
inline std::int64_t revisionNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The folder that holds a catalog file, whose entries its swaps rename.
inline std::filesystem::path folderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// The outcome of a database call without its value.
template <class T>
Result<void> succeeded(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

}  // namespace scanlume::catalogdb
