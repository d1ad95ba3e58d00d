#pragma once

// How often this process maps a file, as the kernel lists its maps, and how many descriptors it
// holds on it: for tests of code that should map a file once however many readers it has, and
// open no more readers than it needs.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace scanlume::testsupport {

inline int mapsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + path)) ++count;
  }
  return count;
}

inline int descriptorsOf(const std::string& path) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

}  // namespace scanlume::testsupport
