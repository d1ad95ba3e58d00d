#pragma once

// The SHA-256 of a whole file, to compare local files with the component catalog.

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/errors/error.h"

namespace scanlume::manager {

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

// Reads the file piece by piece; an open or read error instead of a digest.
Result<FileDigest> fileSHA256(const std::filesystem::path& path);

}  // namespace scanlume::manager
