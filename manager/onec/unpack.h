#pragma once

// Unpacking a downloaded 1C integration package before anything of it runs elevated: only
// plain files and folders, every name inside the target, a bounded entry count and a bounded
// total of declared sizes. The archive goes into a fresh temporary folder beside the target and
// replaces the target only once every entry is written, so a refused or broken archive leaves
// the previous package as it was. Entries stream through a small buffer: memory stays flat
// whatever the package's size.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace scanlume::manager::onec {

struct UnpackLimits {
  std::uint64_t maxEntries = 12000;
  // The total of the files' declared uncompressed sizes: 900 MiB.
  std::uint64_t maxTotalBytes = 943718400;
  // The central directory as its end record gives it: 12000 entries with names as long as a
  // Windows path (46 bytes, 260 characters in UTF-8 and their extra fields) stay well under it.
  std::uint64_t maxDirectoryBytes = 16 * 1024 * 1024;
};

// Unpacks the ZIP into `target`. The entry count and the directory's size are judged by what the
// archive's end records claim before the archive is opened, so a package that claims millions
// of entries costs no memory. Folders are made 0700 and files 0600, so nobody else can read
// or swap the package's script before it runs; the target's parent is made when missing.
Result<void> extractZipSafely(const std::filesystem::path& zipPath,
                              const std::filesystem::path& target, const UnpackLimits& limits = {});

// The path of the only entry that is not a folder and whose name equals `name` ignoring case,
// anywhere below `root`; "ожидался один <name>, найдено: <count>" otherwise.
Result<std::filesystem::path> findSingleFile(const std::filesystem::path& root,
                                             std::string_view name);

}  // namespace scanlume::manager::onec
