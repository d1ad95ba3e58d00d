#pragma once

// The SHA-256 of a whole file, to compare it with a published digest.

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/errors/error.h"

namespace scanlume::files {

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size = 0;
};

// Reads the file piece by piece; an open or read error instead of a digest.
Result<FileDigest> fileSHA256(const std::filesystem::path& path);

// The same for a file the caller opened and checked, read from its start whatever its offset;
// `path` names it in errors.
Result<FileDigest> fileSHA256(int fd, const std::filesystem::path& path);

}  // namespace scanlume::files
