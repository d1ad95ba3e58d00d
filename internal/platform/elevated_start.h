#pragma once

// The start of a downloaded program that will run with elevation (the product installer), and
// only of the very file the caller verified. On Windows the file is opened denying others write
// and delete access, hashed from that handle and, while it stays open, started through the
// shell's "runas" verb with its own folder as working folder; Windows then shows its elevation
// prompt. Here the file, which must lie in a folder only its owner can write (0700), is opened
// without following links, made executable by its owner only, hashed from the open file and
// started from that same open file, without elevation and without waiting for it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/errors/error.h"

namespace scanlume::platform {

struct VerifiedProgram {
  std::filesystem::path path;
  // Lower- or upper-case hex SHA-256 and size in bytes the file must have.
  std::string sha256;
  std::uint64_t size = 0;
};

// Fails with kind conflict (and starts nothing) when the file is not the expected one or its
// folder can be written by others; otherwise the start error, if any.
Result<void> shellExecuteRunAs(const VerifiedProgram& program);

}  // namespace scanlume::platform
