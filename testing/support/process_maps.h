#pragma once

// How often this process maps a file, as the kernel lists its maps: for tests of code that
// should map a file once however many readers it has.

#include <fstream>
#include <string>

namespace scanlume::testsupport {

inline int mapsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.ends_with(" " + path)) ++count;
  }
  return count;
}

}  // namespace scanlume::testsupport
