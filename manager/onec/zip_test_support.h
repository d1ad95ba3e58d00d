#pragma once

// Small ZIP archives made to order for the tests and the benchmark of the package unpacking.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace scanlume::manager::onec::testing {

struct ZipEntry {
  enum class Kind { file, folder, symlink };
  std::string name;
  // The file's data, or the link's target.
  std::string content;
  Kind kind = Kind::file;
};

// Writes the entries, in order, stored uncompressed.
void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Writes `count` entries "part-N.bin" of `bytes` zero bytes each, deflated, read from a sparse
// file: archives of any unpacked size without holding their data in memory.
void writeZeroZip(const std::filesystem::path& path, int count, std::uint64_t bytes);

}  // namespace scanlume::manager::onec::testing
