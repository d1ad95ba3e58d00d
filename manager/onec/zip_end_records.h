#pragma once

// What a ZIP archive's end records claim about its central directory, read from the file's tail
// before any ZIP reader sees the archive. A reader loads the whole directory at open, one
// structure per claimed entry, so an archive has to be judged by its claims first: a package of
// a few hundred MiB can claim millions of entries.

#include <cstdint>
#include <filesystem>

#include "internal/errors/error.h"

namespace scanlume::manager::onec {

struct DirectoryClaim {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// The largest entry count and the largest directory size among the end records that a ZIP reader
// might take: every end-record signature in the last 64 KiB (the longest archive comment) of the
// file, each read through its ZIP64 record when a ZIP64 locator stands right before it. Zero
// when the file holds none (no ZIP reader opens it then). The file's read errors are returned.
Result<DirectoryClaim> largestDirectoryClaim(const std::filesystem::path& zipPath);

}  // namespace scanlume::manager::onec
